#pragma once
// corvalet-term's launcher: `corvalet claude …` and `corvalet codex …` start the tool with the
// desktop client's active line and key, fetched over the terminal bridge, without touching any
// file of the tool: everything goes on the tool's command line, into its environment and, for
// Claude Code, into a settings file of this run alone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "consolelaunch/records.h"
#include "toolrun/env.h"
#include "toolrun/foreground.h"

namespace corvalet::consolelaunch {

inline constexpr const char* kConnectFailed =
    "无法连接 Corvalet 客户端。请先打开 Corvalet 客户端并登录，保持它运行，再在工具管理中为该工具启用密钥";
// The client named another program for the tool than the one this launcher finds.
inline constexpr const char* kOtherProgram =
    "Corvalet 客户端给出的工具程序与本终端检测到的不是同一个，已拒绝启动；请确认终端与客户端使用同一份工具安装（检查 "
    "PATH）";

// The whole program: arguments without the program name; the result is the exit code.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text, ending with a line feed.
std::string usageText();

// Deletes the Claude Code settings files of runs that ended more than 24 hours before now
// without cleaning up (a killed run). Errors are ignored.
void cleanStaleSessions(const std::filesystem::path& folder, std::filesystem::file_time_type now);

// Asks the running desktop client for the tool's configuration.
base::Result<Config> Request(const base::Context& token, const std::filesystem::path& dataDir, const std::string& tool);

// The program to run for the answer's tool: the one this launcher's own detection finds, by the
// same rules as the client's (toolrun::DetectNative). The answer's "bin" only has to name that
// same file; a path from the wire is never run as it stands.
base::Result<std::string> ownProgram(const Config& config, const toolrun::Env& env);

struct Launch {
    toolrun::Command command;
    std::function<void()> cleanup;  // never empty
};

// The command that starts the tool with the configuration, running the program ownProgram finds
// with `tools`; for Claude Code it writes the run's settings file, held as in use until cleanup
// deletes it.
base::Result<Launch> buildCommand(const std::vector<std::string>& args, const std::vector<std::string>& baseEnv,
                                  const std::filesystem::path& sessionsDir, const Config& config,
                                  const toolrun::Env& tools);

// The base environment with the overrides: a name seen again (letter case ignored) replaces the
// earlier entry at its place, new names are appended; entries without a name are dropped.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::pair<std::string, std::string>>& overrides);

// Builds the command, runs the tool in this console and cleans up; the result is the exit code.
int run(const std::vector<std::string>& args, std::ostream& err, const Config& config);

}  // namespace corvalet::consolelaunch
