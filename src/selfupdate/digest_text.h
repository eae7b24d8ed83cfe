#pragma once
// SHA-256 digests as the update files write them: lower-case hexadecimal, compared without
// regard to letter case.

#include <string>
#include <string_view>

#include "base/crypto.h"

namespace corvalet::selfupdate {

// Lower-case hexadecimal of the finished hash.
inline std::string finishHex(base::Sha256& hash) {
    auto d = hash.finish();
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

inline bool sameDigest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace corvalet::selfupdate
