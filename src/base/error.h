#pragma once
// Errors as values. An Error carries the user-facing text exactly as it is shown;
// Result<T> is either a value or an Error.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvalet::base {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}

    const std::string& text() const { return message; }
    bool operator==(const Error&) const = default;
};

template <typename T = void>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// One argument of a message template: text, a number, a flag or a wrapped error.
class FormatArg {
public:
    FormatArg(std::string_view text) : value_(std::string(text)) {}
    FormatArg(const std::string& text) : value_(text) {}
    FormatArg(const char* text) : value_(std::string(text ? text : "")) {}
    FormatArg(const Error& error) : value_(error) {}
    FormatArg(bool flag) : value_(flag) {}
    template <typename N>
        requires(std::is_integral_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>)
    FormatArg(N number) : value_(static_cast<std::int64_t>(number)) {}

    const std::variant<std::string, std::int64_t, bool, Error>& value() const { return value_; }

private:
    std::variant<std::string, std::int64_t, bool, Error> value_;
};

// Fills a message template: "%w" the wrapped error's text, "%v" a value's usual text,
// "%q" a value in double quotes with escapes, "%s" text, "%d" a decimal number, "%%" a percent sign.
// A verb without an argument is written as it stands, so a faulty template never crashes.
std::string format(std::string_view tmpl, std::initializer_list<FormatArg> args);

// The error whose text is the filled template.
inline Error errorf(std::string_view tmpl, std::initializer_list<FormatArg> args) {
    return Error(format(tmpl, args));
}

// Double-quoted text with escapes for quotes, backslashes and control characters.
std::string quote(std::string_view text);

}  // namespace corvalet::base

// Early return of the error of a Result; evaluates to the value otherwise.
#define CV_TRY(expr)                                                          \
    ({                                                                        \
        auto&& cv_try_result_ = (expr);                                       \
        if (!cv_try_result_) return std::unexpected(std::move(cv_try_result_).error()); \
        std::move(cv_try_result_).value();                                    \
    })

#define CV_TRY_STATUS(expr)                                                   \
    do {                                                                      \
        auto&& cv_try_result_ = (expr);                                       \
        if (!cv_try_result_) return std::unexpected(std::move(cv_try_result_).error()); \
    } while (0)
