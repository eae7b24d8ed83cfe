#pragma once
// Telling a tool's own program from a launcher script, and comparing program paths the way the
// file system does.

#include <string>
#include <string_view>

namespace corvalet::toolrun {

// Whether the file is a native program, which runs as a process of its own name. A launcher
// script (".cmd" on Windows, a "#!" script on Linux) runs as its interpreter instead.
// Windows: the path ends in ".exe" in any letter case. Linux: a regular executable ELF file.
bool IsNativeExecutable(const std::string& path);

// The path's extension, from its last dot after its last slash or backslash, is ".exe" in any
// letter case.
bool hasExeExtension(std::string_view path);

// A path without the Win32 verbatim prefix: "\\?\C:\x" becomes "C:\x", "\\?\UNC\host\share"
// becomes "\\host\share"; other paths are returned unchanged.
std::string stripVerbatimPrefix(std::string_view path);

// The path with symbolic links resolved (unchanged when that fails), cleaned lexically, without
// a verbatim prefix.
std::string normalizeExePath(const std::string& path);

// Whether two normalised paths name the same file: ignoring case on Windows, exactly on Linux.
bool sameExePath(const std::string& a, const std::string& b);

}  // namespace corvalet::toolrun
