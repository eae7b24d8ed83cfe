#pragma once
// The user environment store: where the Codex takeover keeps the service key in the variable
// CORVALET_API_KEY, so that Codex started from any shell of the user's session finds it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#ifndef _WIN32
#include "toolcfg/shell_hook.h"
#endif

namespace corvalet::toolcfg {

class EnvStore {
public:
    virtual ~EnvStore() = default;
    virtual base::Status Set(std::string_view name, std::string_view value) = 0;
    // Removing a variable that is not there succeeds.
    virtual base::Status Unset(std::string_view name) = 0;
    // The current value (nullopt when the variable is not set), so that a failed change can put
    // the earlier value back; a store that cannot tell returns an error.
    virtual base::Result<std::optional<std::string>> Get(std::string_view name);
    // Whether the variable holds the value everywhere Set would put it, so that a Set now would
    // change nothing; read-only. The default asks Get.
    virtual base::Result<bool> Holds(std::string_view name, std::string_view value);
};

// An environment held in memory; both operations always succeed. Tests and the manager's
// fall-back when it was given no store.
class MemEnv : public EnvStore {
public:
    base::Status Set(std::string_view name, std::string_view value) override;
    base::Status Unset(std::string_view name) override;
    base::Result<std::optional<std::string>> Get(std::string_view name) override;

    std::map<std::string, std::string, std::less<>> Vars;
};

// The signed-in user's persistent environment.
//   Windows: the registry key HKEY_CURRENT_USER\Environment (plain string values), followed by a
//            WM_SETTINGCHANGE "Environment" broadcast so that new processes see the change.
//   Linux:   the systemd user environment file $XDG_CONFIG_HOME/environment.d/60-corvalet.conf
//            (default ~/.config), one NAME=value line per variable, rewritten atomically, which
//            graphical sessions read when they start; and, when Shell is set, the shells' private
//            file with its line in the start-up files, so that a terminal opened after a change
//            sees it without a new login.
class UserEnv : public EnvStore {
public:
    UserEnv();
#ifndef _WIN32
    // The file that holds the variables; set by the constructor from the environment (empty, and
    // every operation failing, when the user's configuration folder cannot be determined).
    explicit UserEnv(std::filesystem::path file) : File(std::move(file)) {}
    std::filesystem::path File;
    // The shells' side; null: environment.d only.
    std::shared_ptr<ShellHook> Shell;
#endif

    base::Status Set(std::string_view name, std::string_view value) override;
    base::Status Unset(std::string_view name) override;
    base::Result<std::optional<std::string>> Get(std::string_view name) override;
#ifndef _WIN32
    // environment.d holds the value and, with Shell set, so do the private file and every shell
    // start-up file's line.
    base::Result<bool> Holds(std::string_view name, std::string_view value) override;
#endif

private:
#ifndef _WIN32
    std::mutex mu_;  // serialises read-modify-write of File within this process
#endif
};

#ifndef _WIN32
// The environment.d file of the current user ($XDG_CONFIG_HOME or ~/.config).
base::Result<std::filesystem::path> defaultUserEnvFile();
// Pure helpers of the environment.d format, exposed for tests.
std::string envFileSet(std::string_view content, std::string_view name, std::string_view value);
std::string envFileUnset(std::string_view content, std::string_view name);
std::optional<std::string> envFileGet(std::string_view content, std::string_view name);
std::string envFileQuote(std::string_view value);
// The value of an assignment as the session reads it: the text after "=" without its leading
// blanks, unquoted (double quotes with backslash escapes, or single quotes taken literally).
std::string envFileValue(std::string_view afterEquals);
#endif

}  // namespace corvalet::toolcfg
