#pragma once
// The syntax of a version text that a vendor, the site or a user may give: three numeric parts
// and an optional pre-release or build suffix ("1.2.3", "0.47.0-alpha.2"), no leading "v".
// Checked by hand rather than with std::regex: the library's matcher recurses once per character,
// so a long answer from a server would overflow the stack.

#include <cstddef>
#include <string_view>

namespace corvalet::toolinstall {

// Longest version text accepted: real versions are far shorter, and a longer answer is a
// broken or hostile one.
inline constexpr std::size_t kMaxVersionText = 64;

// Whether the text, at most kMaxVersionText bytes, matches
// ^\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?$ exactly.
bool isVersionSyntax(std::string_view text);

}  // namespace corvalet::toolinstall
