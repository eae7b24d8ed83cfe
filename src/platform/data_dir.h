#pragma once
// The user's folders, found in this one place for the whole client: the home folder (where the
// coding tools keep their settings), the per-user configuration folder, and the client's data
// folder "Corvalet" inside it. On Windows every value comes from the wide environment and the
// system's known folders, so that a profile such as C:\Users\张三 is found as it is.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace corvalet::platform {

// Linux: $HOME. Windows: %USERPROFILE%, else the profile folder the system knows.
base::Result<std::filesystem::path> homeDir();

// Linux: $XDG_CONFIG_HOME when absolute, else ~/.config. Windows: %APPDATA%, else the roaming
// application-data folder the system knows.
base::Result<std::filesystem::path> userConfigDir();

// "Corvalet" in the configuration folder. Windows falls back to the user's own temporary folder;
// Linux fails instead, because its temporary folder is shared by every user.
base::Result<std::filesystem::path> appDataDir();

#ifndef _WIN32
// $XDG_DATA_HOME when absolute, else ~/.local/share.
base::Result<std::filesystem::path> userDataDir();
#endif

// An environment variable as a path; empty when unset or empty.
std::filesystem::path envPath(const char* name);

// An environment variable as UTF-8 text; empty when unset.
std::string getEnv(const char* name);

}  // namespace corvalet::platform
