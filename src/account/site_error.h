#pragma once
// Errors of the site client. Most are plain messages; an HTTP answer outside 200-299 also keeps
// its details (APIError) so that callers can tell a rejected token or a sign-in that needs a
// one-time code from other failures.

#include <expected>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvalet::account {

struct APIError {
    int Status = 0;
    std::string Code;
    std::string Message;
    bool NeedTotp = false;
    bool NeedVerif = false;
};

class SiteError {
public:
    SiteError(base::Error error) : error_(std::move(error)) {}
    SiteError(APIError api) : error_(api.Message), api_(std::move(api)) {}

    const std::string& text() const { return error_.message; }
    // The answer's details, when the failure is an HTTP answer outside 200-299.
    const APIError* api() const { return api_ ? &*api_ : nullptr; }
    const base::Error& error() const { return error_; }
    operator base::Error() const { return error_; }

private:
    base::Error error_;
    std::optional<APIError> api_;
};

// A value or a SiteError; [[nodiscard]] like base::Result, so that an ignored site error does not
// build.
template <typename T = void>
class [[nodiscard]] SiteResult : public std::expected<T, SiteError> {
    using Base = std::expected<T, SiteError>;

public:
    using Base::Base;
    SiteResult(Base other) : Base(std::move(other)) {}
};

// A 401 answer whose code says the access or refresh token is no longer accepted.
bool IsAuthRejected(const SiteError& error);

// Turns a site result into a plain one, keeping only the message.
template <typename T>
base::Result<T> plain(SiteResult<T> result) {
    if (!result) return std::unexpected(base::Error(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace corvalet::account
