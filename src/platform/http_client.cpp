#include "platform/http_client.h"

#include <algorithm>
#include <cctype>

#include "platform/http_client_internal.h"

namespace corvalet::platform {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) return value;
    }
    return {};
}

namespace detail {

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    return std::ranges::any_of(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

std::expected<std::chrono::milliseconds, HttpFailure> requestBudget(const base::Context& ctx,
                                                                   const HttpRequest& request,
                                                                   const HttpClientOptions& options) {
    using namespace std::chrono;
    if (ctx.done()) {
        if (ctx.deadlineExceeded()) {
            return std::unexpected(HttpFailure{HttpFailure::Kind::Timeout, "deadline exceeded before the request was sent", false});
        }
        return std::unexpected(HttpFailure{HttpFailure::Kind::Cancelled, "request cancelled", false});
    }
    milliseconds budget = request.timeout > milliseconds::zero() ? request.timeout : options.timeout;
    if (auto deadline = ctx.deadline()) {
        auto left = duration_cast<milliseconds>(*deadline - base::Context::Clock::now());
        if (left <= milliseconds::zero()) {
            return std::unexpected(HttpFailure{HttpFailure::Kind::Timeout, "deadline exceeded before the request was sent", false});
        }
        if (budget <= milliseconds::zero() || left < budget) budget = left;
    }
    return budget;
}

std::size_t bodyCap(const HttpRequest& request, const HttpClientOptions& options) {
    return request.maxBodyBytes > 0 ? request.maxBodyBytes : options.maxBodyBytes;
}

void BodySink::start(std::size_t cap, bool truncate, bool skip) {
    cap_ = cap;
    truncate_ = truncate;
    skip_ = skip;
}

bool BodySink::append(std::string_view chunk) {
    if (skip_) {
        stoppedEarly_ = true;
        return false;
    }
    if (body.size() + chunk.size() > cap_) {
        if (truncate_) {
            body.append(chunk.substr(0, cap_ - body.size()));
            truncated = true;
            stoppedEarly_ = true;
        } else {
            tooLarge = true;
        }
        return false;
    }
    body.append(chunk);
    return true;
}

}  // namespace detail

}  // namespace corvalet::platform
