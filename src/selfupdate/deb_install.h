#pragma once
// Installing a downloaded Linux package (.deb) of the client the way the user's administrator
// would: the system's package tool run through pkexec, whose polkit agent asks for the password.
//
// The file is checked and sealed first (OpenInstallerGuard): what the administrator's process
// reads is the sealed copy held by this process, copied into a fresh folder only root can write
// and installed from there, so nothing of the user's can swap the package between the check and
// the install. The values reach the root shell as arguments, never as part of its script.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "selfupdate/records.h"

namespace corvalet::selfupdate {

// Where the installed package keeps the client; a client running from elsewhere (a build in a
// source tree) was not installed by the package and cannot be updated by it.
inline constexpr const char* kPackageDir = "/usr/lib/corvalet";

// The kind of a runner's error when the program is not installed.
inline constexpr base::ErrorKind kProgramNotFound{"program not found"};

// Runs a program with arguments to its end: the exit code, or an error when it cannot start (of
// kind kProgramNotFound when it is not installed). Production: posix_spawnp and wait.
using DebRunner = std::function<base::Result<int>(const std::vector<std::string>& argv)>;

struct DebInstallOptions {
    DebRunner run;       // empty: the production runner
    std::string pkexec;  // empty: "pkexec" from the PATH
};

// The command a user can run in a terminal to install the kept file by hand.
std::string manualDebInstallCommand(const std::string& path);

// The argument list given to the runner: pkexec, /bin/sh, -c, the fixed script, then its
// arguments (this process's id and the sealed copy's descriptor).
std::vector<std::string> debInstallCommand(const std::string& pkexec, int pid, int sealedFd);

// Checks and seals the pending package and installs it through pkexec. A missing or changed file
// is deleted and fails with kInstallerTampered. A refused or cancelled password prompt, a missing
// pkexec or a failed install keeps the file and fails with a message that gives the exact command
// to run by hand.
base::Status InstallDeb(const std::optional<Pending>& pending, const DebInstallOptions& options = {});

}  // namespace corvalet::selfupdate
