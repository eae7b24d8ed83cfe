#pragma once
// Starting a tool from the desktop client in a console window of its own, in the chosen working
// folder, with the service key in its environment where the tool needs it.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "toolrun/env.h"

namespace corvalet::toolrun {

struct ToolLaunch {
    std::string Bin;               // absolute path of the tool's program or launcher script
    std::string Dir;               // working folder of the new process
    std::vector<std::string> Env;  // NAME=value additions to the client's own environment
    std::string Title;             // "Corvalet · " and the tool's name; not applied to the window
};

using Starter = std::function<base::Status(const ToolLaunch&)>;

// Checks the folder, finds the tool and hands the launch record to the starter. Codex started
// with a key gets it as CORVALET_API_KEY.
base::Status Launch(const std::string& slug, const std::string& dir, const std::string& key, const Starter& starter,
                    const Env& env);

// What runs in the new console: corvalet-term's run-tool mode around the tool when the wrapper
// exists and the tool can be wrapped, else the tool itself (a Windows batch file through cmd.exe).
struct ConsoleCommand {
    std::string Program;
    std::vector<std::string> Args;
    std::string CommandLine;  // Windows: verbatim command line for cmd.exe; empty otherwise
};
base::Result<ConsoleCommand> newConsoleCmd(const ToolLaunch& launch, const std::string& wrapper);

// corvalet-term beside this program's executable when it is a regular file; empty otherwise.
std::string wrapperLocation();

// Opens a new console window running the tool and returns as soon as the process exists.
// Linux: a terminal emulator started with an argument vector (no shell).
base::Status StartInConsole(const ToolLaunch& launch, const std::string& wrapper);

// Starts a program without a console of its own and without waiting; a background thread
// waits for its end.
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args);

// Linux: the terminal emulator's argument vector that runs the command: "--" for gnome-terminal,
// "-x" for xfce4-terminal, "-e" for every other (xterm, konsole, x-terminal-emulator, $TERMINAL).
std::vector<std::string> terminalArgv(const std::string& terminal, const std::vector<std::string>& command);

}  // namespace corvalet::toolrun
