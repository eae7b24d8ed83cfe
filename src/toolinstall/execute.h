#pragma once
// Running a process for the installer: hidden, with a complete environment and working folder,
// both output streams into one sink, and the whole process tree stopped when the token ends.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "toolinstall/env_list.h"

namespace corvalet::toolinstall {

struct Command {
    std::string Path;
    std::vector<std::string> Args;
    EnvList Env;
    std::string Dir;
};

// Receives standard output and standard error; called from reader threads.
using OutputSink = std::function<void(std::string_view)>;

// Runs a command to its end. A non-zero exit code and a stopped run are errors.
using Executor = std::function<base::Status(const base::Context& token, const Command& command, const OutputSink& out)>;

// What a run stopped by the token reports: its deadline passed, or it was cancelled.
inline constexpr const char* kExecuteTimedOut = "运行超时，已停止进程";
inline constexpr const char* kExecuteCancelled = "signal: killed";

// The production Executor. It waits at most until the token's deadline; at the deadline or on
// cancel it stops the whole process tree. Windows: CREATE_NO_WINDOW, and taskkill /T /F of the
// tree (and the run's job). Elsewhere: its own process group, killed as a whole.
base::Status Execute(const base::Context& token, const Command& command, const OutputSink& out);

}  // namespace corvalet::toolinstall
