// A new console on Linux is a terminal emulator window. It is started with an argument vector,
// never through a shell, so no character of a path or key can be read as a command.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/spawn_posix.h"
#include "platform/data_dir.h"
#include "toolrun/env.h"
#include "toolrun/foreground.h"
#include "toolrun/launch.h"
#include "toolrun/spawn_attr_posix.h"

namespace corvalet::toolrun {

namespace {

constexpr const char* kNoTerminal =
    "找不到可用的终端程序，请安装 x-terminal-emulator、gnome-terminal、konsole、xfce4-terminal 或 xterm，"
    "或用环境变量 TERMINAL 指定终端程序";

// The first terminal emulator found: $TERMINAL, then the usual ones.
std::string findTerminal() {
    std::vector<std::string> names;
    if (std::string chosen = platform::getEnv("TERMINAL"); !chosen.empty()) names.push_back(chosen);
    for (const char* n : {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"})
        names.push_back(n);
    for (const auto& name : names) {
        if (name.find('/') != std::string::npos) {
            if (::access(name.c_str(), X_OK) == 0) return name;
            continue;
        }
        if (auto found = LookPath(name)) return *found;
    }
    return {};
}

// Starts the program with the environment and folder, in a session of its own with default
// signal handling, and reaps it in the background.
base::Status spawnDetached(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::string& dir) {
    base::SpawnVectors vectors(args, env);
    base::SpawnFileActions actions;
    actions.chdir(dir);
    CleanSignalsAttr attr(POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, vectors.program(), actions.get(), attr.get(), vectors.argv(), vectors.envp());
    if (rc != 0) return base::fail(std::strerror(rc));
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return {};
}

// This process's environment with the additions; an addition replaces the entry of its name.
std::vector<std::string> withAdditions(const std::vector<std::string>& additions) {
    std::vector<std::string> out = ownEnvironment();
    for (const auto& add : additions) {
        std::string name = add.substr(0, add.find('='));
        bool replaced = false;
        for (auto& e : out) {
            if (e.substr(0, e.find('=')) == name) {
                e = add;
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(add);
    }
    return out;
}

}  // namespace

std::string wrapperLocation() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    auto candidate = self.parent_path() / "corvalet-term";
    return std::filesystem::is_regular_file(candidate, ec) ? candidate.string() : std::string();
}

base::Status StartInConsole(const ToolLaunch& launch, const std::string& wrapper) {
    ConsoleCommand cmd = CV_TRY(newConsoleCmd(launch, wrapper));
    std::string terminal = findTerminal();
    if (terminal.empty()) return base::fail(kNoTerminal);
    std::vector<std::string> command = {cmd.Program};
    command.insert(command.end(), cmd.Args.begin(), cmd.Args.end());
    return spawnDetached(terminalArgv(terminal, command), withAdditions(launch.Env), launch.Dir);
}

base::Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnDetached(argv, ownEnvironment(), {});
}

}  // namespace corvalet::toolrun
