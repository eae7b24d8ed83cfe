#pragma once
// Where the client keeps its files: the folder "Corvalet" in the user's configuration folder
// (%AppData% on Windows, $XDG_CONFIG_HOME or ~/.config on Linux), or in the temporary folder
// when that cannot be determined.

#include <filesystem>
#include <string>

namespace corvalet::platform {

std::filesystem::path appDataDir();

// The user's home folder; empty when it cannot be determined.
std::filesystem::path homeDir();

// Reads an environment variable; empty when unset. Windows reads the wide environment.
std::string getEnv(const char* name);

}  // namespace corvalet::platform
