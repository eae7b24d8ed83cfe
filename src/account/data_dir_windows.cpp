/*
 * Joins the folder name to APPDATA; an unset or empty variable fails rather than giving a relative
 * path.
 */
#include "account/data_dir.h"

#include <cstdlib>
#include <cwchar>

namespace corvalet::account {

base::Result<std::filesystem::path> DefaultDir() {
    const wchar_t* appData = _wgetenv(L"APPDATA");
    if (!appData || !*appData) return base::fail("%AppData% is not defined");
    return std::filesystem::path(appData) / L"Corvalet";
}

}  // namespace corvalet::account
