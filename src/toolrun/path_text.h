#pragma once
// Paths travel through the program as UTF-8 text. std::filesystem::path holds UTF-16 on Windows,
// and its string() there converts through the ANSI code page, which loses Chinese folder names;
// these two conversions go through UTF-8 explicitly on every platform.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvalet::toolrun {

inline std::filesystem::path pathFromUTF8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string pathToUTF8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace corvalet::toolrun
