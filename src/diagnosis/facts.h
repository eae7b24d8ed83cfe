#pragma once
// What the diagnosis looks at, gathered once by the reader (gather.h) and then judged by pure
// rules. Every item carries its own trouble: a file that could not be read is a FileFact with a
// problem, never a failed gathering, so that the report says so for that item and goes on.

#include <optional>
#include <string>
#include <vector>

#include "toolcfg/records.h"

namespace corvalet::diagnosis {

// One file as the reader found it.
struct FileFact {
    std::string path;  // UTF-8, as shown to the user
    bool exists = false;
    std::string bytes;       // the content, when it could be read
    std::string problem;     // why it was not read: too large, a folder, unreadable, a broken link
    std::string linkTarget;  // the file a symbolic link finally points to; empty when no link
    bool readable() const { return exists && problem.empty(); }
};

// One environment variable as a new terminal of the user gets it, and where it comes from.
struct EnvFact {
    std::string name;
    std::string value;
    std::string source;  // e.g. "用户环境变量（HKCU\Environment）" or an environment.d file
    // The exact command that removes it there; empty when it cannot be said (a shell start-up file).
    std::string removeCommand;
    // Linux: a value that only the next login brings (environment.d); a terminal opened now
    // does not have it yet.
    bool untilLogin = false;
};

// One copy of a tool's program found on the PATH.
struct ProgramFact {
    std::string path;
    std::string kind;     // "native", "npm" (npm's launcher) or "script"
    std::string version;  // as the program prints it; empty when it could not be read
};

struct ToolFacts {
    std::string tool;                       // "claude-code" or "codex"
    std::vector<ProgramFact> onPath;        // PATH order: the first is what a new terminal runs
    std::string launched;                   // the program the client starts; empty when none is found
    FileFact userFile;                      // settings.json / config.toml
    FileFact managedFile;                   // Claude Code's managed-settings.json
    std::vector<FileFact> projectFiles;     // per project folder: Claude Code .claude/settings.json and
                                            // settings.local.json; Codex .codex/config.toml
    FileFact authFile;                      // Codex auth.json
    std::optional<toolcfg::Record> record;  // the takeover, when there is one
    FileFact backup;                        // the record's backup file
};

// The line and the account, known only to the running client: in its own window, or handed to
// `corvalet doctor` over the terminal bridge (client_status.h).
struct LiveFacts {
    std::string lineName;
    std::string lineURL;
    std::string lastProbe;  // "延迟 312 ms", "最近探测失败", or empty before the first probe
    bool lineDown = false;
    bool signedIn = false;
    std::string keyName;  // the selected key
    bool keyActive = true;
    // The key Codex is set to use, as its SHA-256 in hexadecimal and masked: enough to tell
    // whether a terminal has that key and to name it, without the key itself (see withKey).
    std::string keyDigest;
    std::string keyShown;
    std::string balance;  // as the account shows it; empty when unknown
    // Every secret the client holds, for the redactor. Only within the client: never sent.
    std::vector<std::string> secrets;
};

// The facts with the key's digest and masked form set from its text.
void setLiveKey(LiveFacts& live, std::string_view key);

// One request to the current line through the proxy a new terminal has.
struct ProxyProbe {
    std::string proxy;  // the proxy URL (may carry credentials: shown only through the redactor)
    std::string variable;
    std::string line;  // the line's base URL
    bool ok = false;
    std::string error;  // why it failed
};

struct SystemFacts {
    std::string os;        // name and version
    std::string language;  // e.g. "zh_CN.UTF-8" or "zh-CN"
    std::string codePage;  // Windows: the ANSI and console code pages; Linux: the character set
};

struct Snapshot {
    std::string platform;  // "linux" or "windows"
    std::string clientVersion;
    SystemFacts system;
    std::vector<EnvFact> env;              // what a new terminal gets; for a name, the first entry wins
    std::vector<std::string> projectDirs;  // the folders whose project settings were read
    ToolFacts claude;
    ToolFacts codex;
    FileFact manifest;              // takeover.json
    FileFact envFile;               // where the client keeps CORVALET_API_KEY (Linux); empty path on Windows
    std::optional<LiveFacts> live;  // nullopt when the client is not running
    std::optional<ProxyProbe> proxyProbe;
    std::vector<std::string> secrets;  // secrets found while gathering (file and variable values)
};

// The value a new terminal gets for a name, or null.
const EnvFact* findEnv(const Snapshot& s, std::string_view name);

}  // namespace corvalet::diagnosis
