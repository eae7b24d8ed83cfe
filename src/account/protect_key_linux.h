#pragma once
// Where the Linux protection key lives, and reading or creating it.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace corvalet::account {

inline constexpr std::size_t kProtectKeySize = 32;

// $XDG_DATA_HOME/Corvalet/protect.key, or ~/.local/share/Corvalet/protect.key.
base::Result<std::filesystem::path> protectKeyPath();

// The 32-byte key of the current user, made (0600, in a 0700 folder) on first use.
base::Result<std::string> loadOrCreateProtectKey();

}  // namespace corvalet::account
