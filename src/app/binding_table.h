#pragma once
// The page's vocabulary: method name → typed handler. Arguments arrive as the JSON array the page
// sent and are decoded into the handler's parameter types; results are encoded with the records'
// JSON keys. A handler may return nothing, a value, a Status or a Result<T>; a set error rejects
// the call with its text and no value is sent with it.
// The window shell and the devhost share one table, so both speak exactly the same methods.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvalet::app {

struct CallOutcome {
    enum class Kind { Resolved, Rejected, BadArguments, UnknownMethod };
    Kind kind = Kind::Resolved;
    std::optional<nlohmann::json> result;  // absent for a method without result
    std::string error;                     // for Rejected and BadArguments

    // {"result": V}, {} or {"error": TEXT}: the answer as both transports carry it.
    nlohmann::json toJson() const;
};

namespace detail {

template <typename T>
struct IsExpected : std::false_type {};
template <typename T>
struct IsExpected<std::expected<T, base::Error>> : std::true_type {};
template <typename T>
struct IsExpected<base::Result<T>> : std::true_type {};

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
    using Return = R;
    using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> {
    using Return = R;
    using Args = std::tuple<std::decay_t<A>...>;
};

template <typename R>
CallOutcome encodeResult(R&& value) {
    using V = std::decay_t<R>;
    CallOutcome out;
    if constexpr (IsExpected<V>::value) {
        if (!value) {
            out.kind = CallOutcome::Kind::Rejected;
            out.error = value.error().text();
            return out;
        }
        if constexpr (!std::is_void_v<typename V::value_type>) out.result = nlohmann::json(*value);
    } else {
        out.result = nlohmann::json(std::forward<R>(value));
    }
    return out;
}

template <typename Tuple, std::size_t... I>
std::optional<std::string> decodeArgs(const nlohmann::json& args, Tuple& out, std::index_sequence<I...>) {
    std::optional<std::string> problem;
    // Unused for a method without arguments.
    [[maybe_unused]] auto one = [&](auto& slot, std::size_t index) {
        if (problem) return;
        try {
            args.at(index).get_to(slot);
        } catch (const std::exception& e) {
            problem = "argument " + std::to_string(index + 1) + ": " + e.what();
        }
    };
    (one(std::get<I>(out), I), ...);
    return problem;
}

}  // namespace detail

class BindingTable {
public:
    using Handler = std::function<CallOutcome(const nlohmann::json& args)>;

    // Registers fn, a callable whose parameters decode from JSON and whose result encodes to JSON.
    // Refuses a name that is already bound: two features answering one method is a fault of the
    // build, so it throws std::logic_error at start-up, where every test that binds sees it,
    // instead of one handler silently replacing the other.
    template <typename F>
    void add(std::string name, F fn) {
        if (has(name)) refuse(name, "is already bound");
        handlers_[std::move(name)] = makeHandler(std::move(fn));
    }

    // Replaces the handler of a bound method, for a test host that answers one method its own
    // way. Refuses (std::logic_error) a name that is not bound, so the host cannot add a method
    // the application does not have.
    template <typename F>
    void replace(const std::string& name, F fn) {
        auto it = handlers_.find(name);
        if (it == handlers_.end()) refuse(name, "is not bound");
        it->second = makeHandler(std::move(fn));
    }

    // Runs one call. Exceptions of a handler never leave: they reject the call.
    CallOutcome call(std::string_view name, const nlohmann::json& args) const;

    // The whole exchange of the window shell: {"method": M, "args": [...]} in, the answer's JSON text out.
    std::string callFromText(const std::string& request) const;

    bool has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }
    std::vector<std::string> names() const;

private:
    template <typename F>
    static Handler makeHandler(F fn) {
        using Sig = detail::Signature<F>;
        using Args = typename Sig::Args;
        using Return = typename Sig::Return;
        return [fn = std::move(fn)](const nlohmann::json& args) -> CallOutcome {
            constexpr std::size_t n = std::tuple_size_v<Args>;
            if (!args.is_array() || args.size() != n) {
                return {CallOutcome::Kind::BadArguments, std::nullopt,
                        "expected " + std::to_string(n) + " argument(s) in an array"};
            }
            Args decoded{};
            if (auto problem = detail::decodeArgs(args, decoded, std::make_index_sequence<n>{}))
                return {CallOutcome::Kind::BadArguments, std::nullopt, *problem};
            if constexpr (std::is_void_v<Return>) {
                std::apply(fn, std::move(decoded));
                return {};
            } else {
                return detail::encodeResult(std::apply(fn, std::move(decoded)));
            }
        };
    }
    [[noreturn]] static void refuse(const std::string& name, const char* why);

    std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace corvalet::app
