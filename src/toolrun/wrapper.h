#pragma once
// corvalet-term's run-tool mode: runs a tool in the console the desktop client opened for it,
// and keeps the window open with a message when the tool fails, until a key is pressed.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "toolrun/foreground.h"

namespace corvalet::toolrun {

// The tool's path from the arguments after "__run-tool": exactly one absolute path of a program
// that can be wrapped.
base::Result<std::string> ParseRunToolArgs(const std::vector<std::string>& args);

// The last element of the path without its extension ("claude.exe" gives "claude").
std::string toolDisplayName(const std::string& path);

// How the tool is started: a batch file through cmd.exe, anything else by itself.
base::Result<Command> newToolCmd(const std::string& path);

// The whole mode; the result is the process's exit code: 0 success, 2 bad arguments, 1 start
// failure, otherwise the tool's own code. Messages go to err.
int RunWrapped(const std::vector<std::string>& args, std::ostream& err);

// Writes the message (or the plain prompt), waits for one key and ends the line.
void pauseBeforeClose(std::ostream& err, const std::string& message);

// Waits for one key on standard input: a console (terminal) reads one key press with pending
// input discarded first; anything else reads a single byte (end of input also ends the wait).
// showPrompt runs once the console is ready and old input is gone, so that a key pressed as soon
// as the prompt appears is never thrown away with the keys typed while the tool ran.
void waitForKey(const std::function<void()>& showPrompt);

}  // namespace corvalet::toolrun
