#pragma once
// The one fix the diagnosis makes itself: removing a top-level `profile = …` line from Codex's
// config.toml, after keeping a byte-exact copy of the file in the data folder. (Re-applying and
// restoring go through the Core.)

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::toolcfg {
class Manager;
}

namespace corvalet::diagnosis {

// The text without its top-level line (with the value's continuation lines) of that key, line
// ends and every other byte kept; nullopt when there is no such line.
std::optional<std::string> withoutTopLevelKey(std::string_view text, std::string_view key);

// Where the copy goes: backups/codex/config.toml.<stamp>.before-fix in the data folder.
std::filesystem::path fixBackupPath(const std::filesystem::path& dataDir, std::string_view stamp);

// Removes the line. Keeps the copy first; a key takeover in force is saved through the manager so
// that its record stays true. Returns the copy's path.
base::Result<std::filesystem::path> removeProfileLine(toolcfg::Manager& manager, const std::filesystem::path& dataDir,
                                                      std::string_view stamp);

}  // namespace corvalet::diagnosis
