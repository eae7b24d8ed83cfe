#pragma once
// Small text building for the diagnosis's messages: "{}" places filled in order, and joining.

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace corvalet::diagnosis {

namespace detail {
inline std::string piece(std::string_view s) { return std::string(s); }
inline std::string piece(const std::string& s) { return s; }
inline std::string piece(const char* s) { return s; }
template <std::integral T>
std::string piece(T v) {
    return std::to_string(v);
}
}  // namespace detail

// Each "{}" of the pattern takes the next argument; the rest of the pattern is kept as it is.
template <typename... Args>
std::string formatText(std::string_view pattern, const Args&... args) {
    std::string parts[] = {detail::piece(args)..., std::string()};
    std::string out;
    std::size_t next = 0, at = 0;
    while (true) {
        auto hole = pattern.find("{}", at);
        if (hole == std::string_view::npos || next >= sizeof...(Args)) break;
        out.append(pattern.substr(at, hole - at));
        out += parts[next++];
        at = hole + 2;
    }
    out.append(pattern.substr(at));
    return out;
}

inline std::string joinText(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace corvalet::diagnosis
