#pragma once
// The takeover manager: the only component that writes the coding tools' configuration files and
// the user environment variable Codex reads its key from. Before the first change of a tool file
// it keeps a byte-exact backup, it records every takeover in takeover.json in the data folder,
// and it can put every tool back exactly as it was. Every change made of several steps (file,
// environment variable, manifest) is undone when a later step fails.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolcfg/env.h"
#include "toolcfg/records.h"

namespace corvalet::toolcfg {

class Manager {
public:
    using Clock = std::chrono::system_clock;
    // Writes a whole file durably and atomically (tool files, backups).
    using WriteFn = std::function<base::Status(const std::filesystem::path&, std::string_view)>;
    // Deletes a file; a missing file is success.
    using RemoveFn = std::function<base::Status(const std::filesystem::path&)>;

    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    std::filesystem::path Home;
    std::filesystem::path DataDir;
    std::filesystem::path ClaudeDir;  // CLAUDE_CONFIG_DIR at construction; empty: Home/.claude
    std::filesystem::path CodexDir;   // CODEX_HOME at construction; empty: Home/.codex
    // The environment store; when null, operations that need one use a fresh MemEnv.
    std::shared_ptr<EnvStore> Env;

    // Replaceable steps; an empty function means the production default.
    std::function<Clock::time_point()> Now;  // system clock
    WriteFn WriteFile;                       // writeFileAtomic (through links, fsync, kept permission bits)
    RemoveFn RemoveFile;                     // std::filesystem::remove, missing file is fine
    WriteFn SaveManifest;                    // WriteFile to takeover.json

    // Path of the tool file, or "暂只支持 Claude Code 和 Codex".
    base::Result<std::filesystem::path> ConfigPath(std::string_view tool) const;
    // A copy of the tool's record; nullopt when there is none or the manifest cannot be loaded.
    std::optional<Record> Active(std::string_view tool);

    // Takes a tool over for a service key (merge mode), or brings a key takeover up to date.
    // When the tool file already holds exactly what it would write, the record is current and
    // (Codex) the variable holds the key everywhere it is kept (the shells' start-up lines too),
    // it touches nothing at all; changed then tells false.
    base::Status ApplyKey(std::string_view tool, std::string_view endpoint, std::string_view key,
                          bool* changed = nullptr);
    // Replaces the whole tool file by a custom configuration text (replace mode).
    base::Status ApplyCustom(std::string_view tool, std::string_view text);
    // Points an existing key takeover at another line; no record or another mode: nothing to do.
    base::Status Retarget(std::string_view tool, std::string_view endpoint);
    // Moves several key takeovers to one line as one transaction with the caller's commit step,
    // which runs under the manager's lock and so must not call the manager.
    base::Status RetargetManaged(const std::vector<std::string>& tools, std::string_view endpoint,
                                 const std::function<base::Status()>& commit);
    // Puts a tool back as it was and forgets the takeover.
    base::Status Restore(std::string_view tool);
    // Removes CORVALET_API_KEY whether or not a record says it was set.
    base::Status ClearEnv();
    // The current file of a tool as the key-configuration viewer shows it.
    base::Result<FileView> KeyView(std::string_view tool);
    // Saves a user's edit of a key-managed file, keeping the managed values in force.
    base::Result<std::vector<Ignored>> SaveKeyView(std::string_view tool, std::string_view text);

    // Lock-free helpers.
    base::Status ValidateText(std::string_view tool, std::string_view text) const;
    base::Result<std::vector<Template>> Templates(std::string_view tool, std::string_view baseURL) const;

    // Path of takeover.json and of the folder of backups.
    std::filesystem::path ManifestPath() const;
    std::filesystem::path BackupsRoot() const;
    // The folders outside the data folder where writes leave their temporary files: those of
    // the two tool files (and of their targets when they are links) and of the user environment
    // file.
    std::vector<std::filesystem::path> TempFolders() const;

private:
    // What RetargetManaged keeps of a tool before it changes anything.
    struct before {
        std::string tool;
        Record record;
        std::string data;
        bool existed = true;
    };

    // The tool's file as a takeover of this mode starts from: loaded records, the file's path,
    // and its bytes after a takeover of the other mode was put back.
    struct TakeoverStart {
        std::filesystem::path path;
        bool existed = false;
        std::string before;
    };
    base::Result<TakeoverStart> openTakeoverLocked(const std::string& tool, std::string_view mode);
    // The record a takeover updates: the earlier one (kept as prev for a rollback), or a new one
    // whose backup of the file is written now.
    struct TakeoverRecord {
        std::optional<Record> prev;
        Record rec;
    };
    base::Result<TakeoverRecord> takeoverRecordLocked(const std::string& tool, std::string_view mode,
                                                      const std::filesystem::path& path, bool existed,
                                                      std::string_view before);

    base::Status loadLocked();
    // The key takeover of a tool is in force as recorded: its record names this file, line and
    // written bytes, takeover.json on disk is what was last written, and the variable holds the
    // key (Codex).
    bool keyTakeoverCurrentLocked(std::string_view tool, const Record& rec, const std::filesystem::path& path,
                                  std::string_view endpoint, std::string_view written, std::string_view key);
    base::Status saveLocked();
    // Writes back takeover.json as it was on disk (deleting it when there was none).
    base::Status putManifestLocked(const std::optional<std::string>& bytes);
    // Records a first takeover before its tool file changes; see ApplyKey.
    base::Status recordIntentLocked(const std::string& tool, const Record& intent, const Record& rec);
    // Undoes recordIntentLocked after the takeover failed and its file was put back.
    base::Error forgetIntentLocked(const std::string& tool, const Record& intent, const Record& rec,
                                   const std::optional<std::string>& manifestBefore, base::Error err);
    base::Status restoreLocked(const std::string& tool);
    base::Status retargetLocked(const std::string& tool, std::string_view endpoint);
    base::Result<Record> newRecordLocked(const std::string& tool, std::string_view mode,
                                         const std::filesystem::path& path, bool existed, std::string_view current);
    base::Result<std::string> readBackup(const Record& r) const;
    base::Status writeWithRollback(const std::filesystem::path& path, std::string_view next, std::string_view old,
                                   bool oldExisted, const std::function<base::Status()>& commit);
    base::Status restoreBytes(const std::filesystem::path& path, std::string_view bytes, bool existed);
    // Before a secret goes into the tool file: a file that group or others may read is closed to
    // them, its earlier bits kept in rec (the first time) and logged. Answers those bits, for
    // putting them back when the write does not happen; nullopt when nothing changed.
    base::Result<std::optional<std::filesystem::perms>> closeSecretFileLocked(Record& rec,
                                                                              const std::filesystem::path& path);
    base::Status writeFile(const std::filesystem::path& path, std::string_view bytes);
    base::Status removeFile(const std::filesystem::path& path);
    std::filesystem::path backupDir(std::string_view tool) const;
    void dropBackup(const Record& r);
    EnvStore& env();
    Clock::time_point now() const;

    std::mutex mu_;
    bool loaded_ = false;
    std::map<std::string, Record, std::less<>> records_;
    std::shared_ptr<EnvStore> fallbackEnv_;
    bool rollbackFailed_ = false;
    std::optional<std::string> manifestOnDisk_;  // takeover.json as last read or written  // the last writeWithRollback
                                                 // could not put the old bytes back
};

// Reads the home folder and CLAUDE_CONFIG_DIR / CODEX_HOME, and sets Env to UserEnv; loads nothing.
base::Result<std::unique_ptr<Manager>> NewManager(const std::filesystem::path& dataDir);

// "暂只支持 Claude Code 和 Codex" unless the tool is "claude-code" or "codex".
base::Status checkTool(std::string_view tool);
// "~/.claude/settings.json" / "~/.codex/config.toml", whatever the real folders are.
std::string DisplayPath(std::string_view tool);
// "json" / "toml".
std::string language(std::string_view tool);

}  // namespace corvalet::toolcfg
