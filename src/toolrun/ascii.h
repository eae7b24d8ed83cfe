#pragma once
// Letter case of file and process names: Windows ignores the case of ASCII letters in them.

#include <string>
#include <string_view>

namespace corvalet::toolrun {

inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace corvalet::toolrun
