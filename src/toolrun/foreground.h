#pragma once
// Running a tool in the foreground of this console: it shares the standard streams and the
// terminal, and the keyboard interrupt is left to the tool while it runs.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvalet::toolrun {

struct Command {
    std::string Program;            // absolute path
    std::vector<std::string> Args;  // without the program itself
    // Windows only: a command line passed verbatim (cmd.exe for a batch file); Args is then unused.
    std::string CommandLine;
    // The child's whole environment as NAME=value entries; nothing means this process's own.
    std::optional<std::vector<std::string>> Env;
};

// Starts the command, waits for it and returns its exit code; an error only when it could not be
// started. While it runs this process ignores the keyboard interrupt (Linux: SIGINT and SIGQUIT;
// Windows: Ctrl+C and Ctrl+Break), so only the tool reacts to it. On Linux a tool ended by a
// signal gives 128 + the signal's number, as shells report it.
base::Result<int> runForeground(const Command& command);

// This process's environment as NAME=value entries.
std::vector<std::string> ownEnvironment();

}  // namespace corvalet::toolrun
