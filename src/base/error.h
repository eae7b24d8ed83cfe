#pragma once
// Errors as values. An Error carries the user-facing text exactly as it is shown;
// Result<T> is either a value or an Error.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvalet::base {

// What a caller may branch on. Most errors are only shown to the user and have no kind. One that a
// caller must tell from the others (a setup program that failed its check, a session that ended)
// is made with a kind, declared once beside its message as an inline constant, and callers ask
// `error.is(kKind)`: comparing message texts would break silently when a message is reworded.
// Kinds compare by address, so two kinds never collide, whatever their names.
struct ErrorKind {
    std::string_view name;  // for logs and test output only
};

struct Error {
    std::string message;
    const ErrorKind* kind = nullptr;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string text, const ErrorKind& errorKind) : message(std::move(text)), kind(&errorKind) {}

    const std::string& text() const { return message; }
    bool is(const ErrorKind& errorKind) const { return kind == &errorKind; }
    bool operator==(const Error&) const = default;
};

template <typename T>
class Result;

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
template <typename T, typename E>
struct IsResult<std::expected<T, E>> : std::true_type {};
template <typename T>
struct IsUnexpected : std::false_type {};
template <typename E>
struct IsUnexpected<std::unexpected<E>> : std::true_type {};
}  // namespace detail

// Either a value or an Error: std::expected<T, Error>, and usable as one, but [[nodiscard]], so
// that an error nobody looks at does not compile (the build makes the warning an error). Where
// dropping one is intended, write (void) and a comment saying why.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;
    // The value type for the converting constructor; void has no value to take.
    using ValueArg = std::conditional_t<std::is_void_v<T>, Error, T>;

public:
    constexpr Result() = default;
    constexpr Result(const Base& other) : Base(other) {}
    constexpr Result(Base&& other) : Base(std::move(other)) {}
    template <typename G>
    requires std::is_constructible_v < Base, const std::unexpected<G>
    & > constexpr Result(const std::unexpected<G>& error) : Base(error) {}
    template <typename G>
    requires std::is_constructible_v<Base, std::unexpected<G>>
    constexpr Result(std::unexpected<G>&& error) : Base(std::move(error)) {}
    // A value, as std::expected takes it; never another Result or expected, which would otherwise
    // be taken for a value of a T constructible from anything (a bool, say).
    template <typename U = ValueArg>
    requires(!std::is_void_v<T> && !detail::IsResult<std::remove_cvref_t<U>>::value &&
             !detail::IsUnexpected<std::remove_cvref_t<U>>::value &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
             std::is_constructible_v<Base, U>) constexpr explicit(!std::is_convertible_v<U, ValueArg>) Result(U&& value)
        : Base(std::forward<U>(value)) {}
    template <typename... Args>
    constexpr explicit Result(std::in_place_t, Args&&... args) : Base(std::in_place, std::forward<Args>(args)...) {}

    // Two Results compare as the two std::expected they are; without this, std::expected's
    // comparison with a value would take the other Result for a value.
    template <typename U>
    friend constexpr bool operator==(const Result& a, const Result<U>& b) {
        return static_cast<const Base&>(a) == static_cast<const std::expected<U, Error>&>(b);
    }
};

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
    requires(std::is_integral_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>) FormatArg(N number)
        : value_(static_cast<std::int64_t>(number)) {}

    const std::variant<std::string, std::int64_t, bool, Error>& value() const { return value_; }

private:
    std::variant<std::string, std::int64_t, bool, Error> value_;
};

// Fills a message template: "%w" the wrapped error's text, "%v" a value's usual text,
// "%q" a value in double quotes with escapes, "%s" text, "%d" a decimal number, "%%" a percent sign.
// A verb without an argument is written as it stands, so a faulty template never crashes.
std::string format(std::string_view tmpl, std::initializer_list<FormatArg> args);

// The error whose text is the filled template.
inline Error errorf(std::string_view tmpl, std::initializer_list<FormatArg> args) { return Error(format(tmpl, args)); }

// Double-quoted text with escapes for quotes, backslashes and control characters.
std::string quote(std::string_view text);

}  // namespace corvalet::base

// Early return of the error of a Result; evaluates to the value otherwise.
#define CV_TRY(expr)                                                                    \
    ({                                                                                  \
        auto&& cv_try_result_ = (expr);                                                 \
        if (!cv_try_result_) return std::unexpected(std::move(cv_try_result_).error()); \
        std::move(cv_try_result_).value();                                              \
    })

#define CV_TRY_STATUS(expr)                                                             \
    do {                                                                                \
        auto&& cv_try_result_ = (expr);                                                 \
        if (!cv_try_result_) return std::unexpected(std::move(cv_try_result_).error()); \
    } while (0)
