#pragma once
// The reader of the diagnosis: gathers the tools' files, the takeover record and backups, the
// environment a new terminal gets and the programs on its PATH into a Snapshot. It only reads:
// nothing is written, and whatever keeps one item from being read is kept on that item.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/facts.h"

namespace corvalet::diagnosis {

struct GatherOptions {
    std::filesystem::path home;
    std::filesystem::path dataDir;                   // the client's data folder
    std::filesystem::path claudeDir;                 // CLAUDE_CONFIG_DIR; empty: home/.claude
    std::filesystem::path codexDir;                  // CODEX_HOME; empty: home/.codex
    std::filesystem::path managedFile;               // Claude Code's managed settings; empty: the system's place
    std::vector<std::filesystem::path> projectDirs;  // the tools' working folders, a folder picked
    std::vector<std::string> processEnv;             // NAME=value of this process
    std::string platform;                            // empty: this system's
    std::string clientVersion;
    SystemFacts system;
    std::optional<LiveFacts> live;
    std::string probeLine;  // the line to try through the proxy; empty: no request
    std::size_t maxFileBytes = 4 * 1024 * 1024;

    // Replaceable steps; empty means the production default.
    // The environment of a new terminal (Linux: this session, the client's start-up file and
    // environment.d; Windows: the registry's user and system values over this process).
    std::function<std::vector<EnvFact>(const GatherOptions&)> terminalEnv;
    // The version a program prints; empty when it cannot be read. Default: "--version" of a
    // native program with a short time limit; an npm launcher's package.json.
    std::function<std::string(const std::string& tool, const ProgramFact& program)> versionOf;
    // The program the client starts for a tool (tool discovery over the given environment).
    std::function<std::string(const std::string& tool, const std::vector<EnvFact>& env)> launched;
    // One request to the line through the proxy, bounded in time.
    std::function<ProxyProbe(const std::string& variable, const std::string& proxy, const std::string& line)> probe;
};

// Options from this process: the home folder, CLAUDE_CONFIG_DIR, CODEX_HOME, the environment.
GatherOptions processGatherOptions(const std::filesystem::path& dataDir);

Snapshot gather(const GatherOptions& options);

// One file, read without following it into trouble: missing, a folder, too large, unreadable
// and a broken link are all answers.
FileFact readFact(const std::filesystem::path& path, std::size_t maxBytes);

// The platform parts.
std::vector<EnvFact> platformTerminalEnv(const GatherOptions& options);
SystemFacts platformSystemFacts();
std::filesystem::path platformManagedSettings();

// The production proxy probe: GET <line>/v1/models through the proxy, five seconds at most.
ProxyProbe probeThroughProxy(const std::string& variable, const std::string& proxy, const std::string& line);

// Linux: the environment.d reading of a file's lines, as systemd's user manager reads them.
std::vector<std::pair<std::string, std::string>> parseEnvironmentD(std::string_view content);

}  // namespace corvalet::diagnosis
