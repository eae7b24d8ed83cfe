#pragma once
// Token comparison whose time does not depend on where the texts first differ, for the loopback
// servers that take a bearer token (the terminal bridge, the devhost).

#include <string_view>

namespace corvalet::base {

inline bool sameToken(std::string_view given, std::string_view expected) {
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    }
    return diff == 0;
}

}  // namespace corvalet::base
