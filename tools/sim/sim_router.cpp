/*
 * Matches requests to endpoints segment by segment and turns injected faults into responses.
 * dispatch finds the route first, because the counter is named after its pattern, then counts the
 * request and takes a fault in one locked step. The lock is released before the endpoint runs,
 * since endpoints lock sim.mu themselves. Routes are tried in the order they were added and the
 * first full match wins.
 */
#include "sim_router.h"

#include <sstream>

namespace corvalet::sim {

using testing::TestRequest;
using testing::TestResponse;

namespace {

// Empty segments are dropped, so "/v1//models/" and "/v1/models" match the same route.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> out;
    std::string segment;
    std::istringstream in(path);
    while (std::getline(in, segment, '/')) {
        if (!segment.empty()) out.push_back(segment);
    }
    return out;
}

// A zero status, zero size or empty body selects the default of that kind, and an unknown kind is
// treated as "status".
TestResponse faultResponse(const Fault& f) {
    TestResponse r;
    if (f.kind == "reset") {
        r = TestResponse::reset();
    } else if (f.kind == "close") {
        r.action = TestResponse::Action::Close;
    } else if (f.kind == "hang") {
        r = TestResponse::hang();
    } else if (f.kind == "html") {
        r = TestResponse::text(
            f.status ? f.status : 200,
            f.body.empty()
                ? "<!DOCTYPE html><html><head><title>维护中</title></head><body><h1>服务维护中</h1></body></html>"
                : f.body,
            "text/html; charset=utf-8");
    } else if (f.kind == "oversize") {
        // Valid JSON, but larger than any client should read.
        std::size_t size = f.size ? f.size : 5u * 1024 * 1024;
        std::string body = R"({"pad":")";
        // The opening is 8 characters and the closing 2, so size 100 gets 90 fill characters and
        // comes out at exactly 100. A size of 10 or less gets no fill.
        body.append(size > body.size() + 2 ? size - body.size() - 2 : 0, 'x');
        body += "\"}";
        r = TestResponse::json(f.status ? f.status : 200, std::move(body));
    } else if (f.kind == "token_invalid") {
        r = apiError(401, f.body, "token_invalid");
    } else {  // "status"
        int status = f.status ? f.status : 503;
        r = f.body.empty() ? apiError(status, "") : TestResponse::json(status, f.body);
    }
    r.delay = f.delay;
    return r;
}

}  // namespace

std::optional<nlohmann::json> controlBody(const Call& call) {
    if (call.request.body.empty()) return nlohmann::json::object();
    // With exceptions turned off, malformed JSON comes back as a discarded value.
    nlohmann::json body = nlohmann::json::parse(call.request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

void Router::add(std::string method, std::string pattern, Endpoint endpoint) {
    // Split before pattern is moved into the route.
    auto segments = splitPath(pattern);
    routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segments), std::move(endpoint)});
}

TestResponse Router::dispatch(SimState& sim, int line, const TestRequest& request, bool applyFaults) const {
    auto segments = splitPath(request.path);
    const Route* match = nullptr;
    std::vector<std::string> params;
    bool pathKnown = false;
    for (const auto& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        std::vector<std::string> found;
        bool ok = true;
        for (size_t i = 0; i < segments.size() && ok; ++i) {
            if (route.segments[i].starts_with("{")) {
                found.push_back(segments[i]);
            } else {
                ok = route.segments[i] == segments[i];
            }
        }
        if (!ok) continue;
        // Remembers that the path exists, which makes the answer 405 instead of 404. The search
        // goes on, as a later route may have the same path with the right method.
        pathKnown = true;
        if (route.method != request.method) continue;
        match = &route;
        params = std::move(found);
        break;
    }

    std::optional<Fault> fault;
    {
        std::lock_guard lock(sim.mu);
        if (line >= 0 && line < static_cast<int>(sim.counters.size())) {
            // The pattern puts requests with different ids under one counter; an unmatched request
            // is counted under its raw path. The control port's line of -1 is not counted.
            std::string name = request.method + " " + (match ? match->pattern : request.path);
            ++sim.counters[line][name];
        }
        if (applyFaults) fault = sim.takeFaultLocked(line, request.method, request.path);
    }
    // Any fault but latency replaces the answer, so the endpoint never runs and changes no state.
    // Latency lets it run and adds its delay at the end.
    if (fault && fault->kind != "latency") return faultResponse(*fault);

    TestResponse response;
    if (match) {
        response = match->endpoint(Call{sim, line, request, std::move(params)});
    } else if (pathKnown) {
        response = apiError(405, "不支持的请求方法");
    } else {
        response = apiError(404, "接口不存在", "not_found");
    }
    if (fault) response.delay += fault->delay;
    return response;
}

}  // namespace corvalet::sim
