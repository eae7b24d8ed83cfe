#pragma once
// Permission bits of tool files that receive a secret. A settings.json that group or others can
// read (0644 in a home other users may pass through) would hand them the key written into it, so
// such a file is closed to them before the key goes in, and opened again as it was on restore.
// Only systems with permission bits have anything to do here.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvalet::toolcfg {

// The file's permission bits (following links) when group or others may read it; nullopt when
// they may not, when the file does not exist, or where the system has no such bits.
std::optional<std::filesystem::perms> readableByOthers(const std::filesystem::path& path);

// Removes every group and other bit from the file (following links).
base::Status closeToOthers(const std::filesystem::path& path, std::filesystem::perms current);

// Gives the file (following links) these permission bits again.
base::Status putModeBack(const std::filesystem::path& path, std::filesystem::perms mode);

// Permission bits as the octal text kept in takeover.json ("644"), and back; nullopt for text
// that is not such a number.
std::string modeText(std::filesystem::perms mode);
std::optional<std::filesystem::perms> modeFromText(std::string_view text);

}  // namespace corvalet::toolcfg
