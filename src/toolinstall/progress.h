#pragma once
// What an installation reports while it runs and how it ends.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace corvalet::toolinstall {

// One progress record as the page receives it (event "tool-progress").
struct Progress {
    std::string Tool;
    std::string Phase;  // authorize, download, install, verify while running; done, error, cancelled at the end
    std::string Message;
    std::string LogPath;           // left out of the JSON when empty
    std::string InstalledVersion;  // only in "done"
    std::string BinPath;           // only in "done"
    // Only in "done", and only where the program landed in a folder that new terminals do not
    // search (Linux, ~/.local/bin): what to tell the user, and the line to add.
    std::string PathNote;
    std::string PathLine;

    bool operator==(const Progress&) const = default;
};

// Keys in the order tool, phase, message, then the optional ones.
void to_json(nlohmann::json& j, const Progress& p);
void to_json(nlohmann::ordered_json& j, const Progress& p);

// The outcome of one installer run.
struct Result {
    std::string Tool;
    std::string Version;  // the verified version line
    std::string BinPath;
    std::string LogPath;   // set as soon as the log exists, also when the run fails
    std::string PathNote;  // see Progress
    std::string PathLine;
};

using ProgressFn = std::function<void(const Progress&)>;

// The installer as the manager sees it. The Result is returned with the error too, because its
// LogPath names the log of a failed run.
struct InstallOutcome {
    Result result;
    base::Status status;
};
using InstallFunc = std::function<InstallOutcome(const base::Context& token, const std::string& tool,
                                                 const std::string& version, const ProgressFn& progress)>;

// "codex-cli" is another name for "codex"; every other name stays as it is.
std::string normalizeTool(const std::string& tool);

}  // namespace corvalet::toolinstall
