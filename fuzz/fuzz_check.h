#pragma once
// A failed property stops the fuzzer with the input saved as a crash.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                               \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::fprintf(stderr, "property failed: %s (%s)\n", what, #cond); \
            std::abort();                                                    \
        }                                                                    \
    } while (0)

namespace corvalet::fuzz {

// Whether a text mixes "\r\n" with bare "\n" line ends (the editor then writes "\r\n" everywhere).
inline bool mixedLineEnds(std::string_view s) {
    bool crlf = false, lf = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n') continue;
        (i > 0 && s[i - 1] == '\r' ? crlf : lf) = true;
    }
    return crlf && lf;
}

// Whether a text has a carriage return that does not start a "\r\n" (not valid TOML). Such a CR
// at the very end of a file becomes a "\r\n" once the editor appends a line after it, and the
// file is then written back in "\r\n" style.
inline bool bareCR(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return true;
    }
    return false;
}

}  // namespace corvalet::fuzz
