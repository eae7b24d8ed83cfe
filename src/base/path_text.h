#pragma once
// Paths kept as text (takeover records, the state file, messages) are UTF-8 on every system.
//
// On Windows, path::string() gives UTF-8 while path(std::string) reads its bytes in the ANSI code
// page, so a round trip through them turns C:\Users\张三 into another folder. Text crosses to a
// path and back only through these two functions.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvalet::base {

// The path as UTF-8 text. A Windows name that is not valid UTF-16 gets U+FFFD in its place.
std::string pathToUtf8(const std::filesystem::path& path);

// The path named by UTF-8 text. Invalid UTF-8 on Windows gets U+FFFD in its place.
std::filesystem::path pathFromUtf8(std::string_view text);

}  // namespace corvalet::base
