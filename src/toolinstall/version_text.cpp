/*
 * Checks a version text in one pass from left to right, with a single index that moves only
 * forward and no allocation.
 */
#include "toolinstall/version_text.h"

namespace corvalet::toolinstall {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSuffixChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// Consumes one or more digits; false when there is none.
bool digits(std::string_view text, std::size_t& i) {
    std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i > start;
}

}  // namespace

bool isVersionSyntax(std::string_view text) {
    if (text.size() > kMaxVersionText) return false;
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        if (!digits(text, i)) return false;
    }
    if (i == text.size()) return true;
    if (text[i] != '-' && text[i] != '+') return false;
    ++i;
    // A bare "1.2.3-" is refused: the sign needs at least one character after it.
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (!isSuffixChar(text[i])) return false;
    }
    return true;
}

}  // namespace corvalet::toolinstall
