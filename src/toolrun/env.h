#pragma once
// What tool discovery needs from the machine, gathered in one record so that tests can hand in
// their own folders and PATH search.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvalet::toolrun {

// Searches the PATH directories for an executable name; returns its full path.
using LookPathFn = std::function<base::Result<std::string>(const std::string& name)>;

struct Env {
    LookPathFn LookPath;       // may be empty: then only the fixed locations are searched
    std::string Home;          // the user's home folder; empty when unknown
    std::string AppData;       // APPDATA
    std::string LocalAppData;  // LOCALAPPDATA
    std::string CodexHome;     // CODEX_HOME
    std::string CodexBinDir;   // CODEX_INSTALL_DIR
    // Where Linux users' Node.js version managers keep global packages: NVM_DIR (empty: ~/.nvm)
    // and VOLTA_HOME (empty: ~/.volta).
    std::string NvmDir;
    std::string VoltaHome;
    // npm's global prefix, whose bin folder holds the tools npm installed; asked only when no
    // earlier location has the tool, because it may start npm. May be empty (not asked).
    std::function<std::string()> NpmPrefix;
};

// The environment of this process as it is now; nothing is cached, so a changed variable counts
// at the next call.
Env RealEnv(LookPathFn lookPath);

// npm's global prefix as npm itself reports it: NPM_CONFIG_PREFIX (or npm_config_prefix), else the
// "prefix" of the user's .npmrc, else `npm config get prefix` (Linux; at most a few seconds).
// Empty when none of them tells. Windows: empty (npm's folder there is APPDATA's).
std::string npmGlobalPrefix(const std::string& home);
// The "prefix" value of an .npmrc text; empty when it sets none.
std::string npmrcPrefix(std::string_view npmrc, const std::string& home);

// The platform's search over the PATH of this process. A directory on the PATH that is not
// absolute is skipped: a program that only exists relative to the current folder is not found.
base::Result<std::string> LookPath(const std::string& name);

// The same search over a given PATH value (and, on Windows, PATHEXT value).
base::Result<std::string> lookPathIn(const std::string& name, const std::string& pathList, const std::string& pathExt);

// Windows rules, portable so that they can be checked anywhere:
// the file names tried for a name in one PATH directory: the name itself when it already has an
// extension, then the name with each PATHEXT extension (lower case; ".com;.exe;.bat;.cmd" when
// PATHEXT is empty).
std::vector<std::string> windowsLookupNames(std::string_view name, std::string_view pathExt);
// The entries of a Windows PATH value: split at ";", surrounding double quotes removed, empty
// entries dropped.
std::vector<std::string> splitWindowsPathList(std::string_view pathList);

}  // namespace corvalet::toolrun
