#pragma once
// Small text helpers for names and texts typed by the user.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvalet::appcore {

// Removes surrounding white space, Unicode's included (a full-width space U+3000 typed with a
// Chinese input method counts as white space too).
std::string_view trimSpace(std::string_view text);

// Number of code points of UTF-8 text; an invalid byte counts as one.
std::size_t codePoints(std::string_view text);

}  // namespace corvalet::appcore
