// The line probe: GET /v1/models, which answers 401 without a valid key (the prober counts that
// as a reachable line) and the model list with one.

#include "sim_router.h"

namespace corvalet::sim {

using nlohmann::json;
using testing::TestResponse;

namespace {

bool validKeyLocked(SimState& sim, const std::string& key) {
    if (key.empty()) return false;
    for (const auto& a : sim.accounts) {
        for (const auto& k : a.keys) {
            if (k.active && k.value == key) return true;
        }
    }
    return false;
}

TestResponse models(const Call& call) {
    std::string key = call.request.header("x-api-key");
    std::string auth = call.request.header("Authorization");
    if (key.empty() && auth.starts_with("Bearer ")) key = auth.substr(7);
    std::lock_guard lock(call.sim.mu);
    if (!validKeyLocked(call.sim, key)) {
        return jsonResponse(
            401, {{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid api key"}}}});
    }
    json data = json::array();
    for (const char* id : {"claude-sonnet-4-5", "claude-opus-4-1", "gpt-5-codex"}) {
        data.push_back({{"id", id}, {"object", "model"}, {"type", "model"}});
    }
    return jsonResponse(200, {{"object", "list"}, {"data", data}});
}

}  // namespace

void addModelEndpoints(Router& r) { r.add("GET", "/v1/models", models); }

}  // namespace corvalet::sim
