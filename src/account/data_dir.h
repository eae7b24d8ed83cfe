#pragma once
// The data folder shared by the desktop client and corvalet-term.

#include <filesystem>

#include "base/error.h"

namespace corvalet::account {

// %AppData%\Corvalet on Windows; $XDG_CONFIG_HOME/Corvalet (default ~/.config/Corvalet) on Linux.
base::Result<std::filesystem::path> DefaultDir();

}  // namespace corvalet::account
