/*
 * Works the folder out from the environment and creates nothing on disk.
 */
#include "account/data_dir.h"

#include <cstdlib>

namespace corvalet::account {

base::Result<std::filesystem::path> DefaultDir() {
    std::filesystem::path base;
    // An empty variable counts as unset, so the search goes on to HOME and its .config folder.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
        if (!base.is_absolute()) return base::fail("path in $XDG_CONFIG_HOME is relative");
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return base::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    return base / "Corvalet";
}

}  // namespace corvalet::account
