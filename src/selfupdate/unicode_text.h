#pragma once
// Lengths and cuts counted in Unicode characters (code points) of UTF-8 text, as the limits of
// release notes and dialog texts are. A byte that does not start a valid sequence counts as one
// character, so a cut never loops or splits a valid character.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvalet::selfupdate {

std::size_t countChars(std::string_view text);
// The first n characters.
std::string firstChars(std::string_view text, std::size_t n);
// White space (ASCII and the Unicode spaces that users paste) removed at both ends.
std::string trimSpace(std::string_view text);

}  // namespace corvalet::selfupdate
