/*
 * Takes over the settings file of one of two tools, either by merging an endpoint and key into it
 * or by replacing its whole text, and later puts the user's own file back. Each takeover is a
 * Record in records_, saved as takeover.json, that names a backup of the original file. Methods
 * that use the table take mu_ once and then work through helpers ending in Locked, which expect it
 * held. A first takeover goes in a fixed order: backup, permission bits, manifest, tool file,
 * environment variable, manifest again; a failure walks back through the steps already done.
 * manifestOnDisk_ holds the manifest bytes last read or written, and rollbackFailed_ tells the
 * caller of writeWithRollback that the tool file kept its new content.
 */
#include "toolcfg/manager.h"

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/path_text.h"
#include "base/timefmt.h"
#include "platform/data_dir.h"
#include "toolcfg/atomic.h"
#include "toolcfg/claude.h"
#include "toolcfg/codex.h"
#include "toolcfg/file_mode.h"
#include "toolcfg/links.h"
#include "toolcfg/shell_startup.h"

namespace corvalet::toolcfg {
namespace fs = std::filesystem;

namespace {

std::string trimSlashes(std::string_view endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return std::string(endpoint);
}

// What a tool file with nothing in it holds: an empty settings object, an empty config.toml.
std::string emptyToolFile(std::string_view tool) { return tool == kClaudeCode ? "{}\n" : ""; }

base::Error saveError(const base::Error& e) { return base::errorf("保存接管记录失败：%w", {e}); }

// Appends the failure of an undo step to an error, so that the user learns what is left to check.
base::Error withRollbackFailure(const base::Error& cause, const fs::path& path, const base::Error& rollback) {
    return base::errorf("%w（并且回滚 %s 失败：%v，请手动检查）", {cause, base::pathToUtf8(path), rollback});
}

// The tool files that hold a secret: Claude Code's under a key takeover (the key is written into
// it), and every custom configuration (the user's text may carry a key of another service).
// Codex's config.toml under a key takeover only names the variable that holds the key.
bool holdsSecret(const Record& r) { return r.Mode == kModeReplace || r.Tool == kClaudeCode; }

// Puts back the permission bits a failed write had closed.
void reopenAfterFailure(const fs::path& path, const std::optional<fs::perms>& closed) {
    // The result is dropped because the caller is already returning the error that matters. An
    // empty value means closeSecretFileLocked had changed no bits.
    if (closed) (void)putModeBack(path, *closed);
}

base::Error withEnvRollbackFailure(const base::Error& cause, const base::Error& rollback) {
    return base::errorf("%w（并且恢复环境变量 %s 失败：%v，请手动检查）", {cause, kEnvKeyName, rollback});
}

}  // namespace

base::Status checkTool(std::string_view tool) {
    if (tool != kClaudeCode && tool != kCodex) return base::fail("暂只支持 Claude Code 和 Codex");
    return {};
}

// Any name other than kCodex gets the Claude Code path, so an unknown tool is not reported here;
// KeyView runs checkTool first.
std::string DisplayPath(std::string_view tool) {
    return std::string(tool == kCodex ? kCodexDisplayPath : kClaudeDisplayPath);
}

std::string language(std::string_view tool) { return tool == kCodex ? "toml" : "json"; }

// The only failure is an unknown home directory. The override directories are read once, here, so
// a later change of those variables does not move the paths of this Manager. The hooks such as
// WriteFile and Now stay as Manager's defaults leave them.
base::Result<std::unique_ptr<Manager>> NewManager(const fs::path& dataDir) {
    auto m = std::make_unique<Manager>();
    m->Home = CV_TRY(platform::homeDir());
    m->DataDir = dataDir;
    m->ClaudeDir = platform::envPath("CLAUDE_CONFIG_DIR");
    m->CodexDir = platform::envPath("CODEX_HOME");
    auto env = std::make_shared<UserEnv>();
#ifndef _WIN32
    env->Shell = std::make_shared<ShellHook>(m->Home, dataDir, platform::envPath("ZDOTDIR"));
#endif
    m->Env = std::move(env);
    return m;
}

// An override replaces the whole dot folder, not just the home: with CodexDir "/x" the file is
// /x/config.toml. Retargeting, restoring and SaveKeyView use the File stored in the record
// instead, so they reach the file that was taken over even when the override has changed since.
base::Result<fs::path> Manager::ConfigPath(std::string_view tool) const {
    CV_TRY_STATUS(checkTool(tool));
    if (tool == kClaudeCode) return (ClaudeDir.empty() ? Home / ".claude" : ClaudeDir) / "settings.json";
    return (CodexDir.empty() ? Home / ".codex" : CodexDir) / "config.toml";
}

fs::path Manager::ManifestPath() const { return DataDir / "takeover.json"; }
fs::path Manager::BackupsRoot() const { return DataDir / "backups"; }
fs::path Manager::backupDir(std::string_view tool) const { return BackupsRoot() / std::string(tool); }

Manager::Clock::time_point Manager::now() const { return Now ? Now() : Clock::now(); }

// Without an injected store, one MemEnv is made on first use and kept, so that later calls reach
// the same store. The creation has no lock of its own; the methods here that call this hold mu_.
EnvStore& Manager::env() {
    if (Env) return *Env;
    if (!fallbackEnv_) fallbackEnv_ = std::make_shared<MemEnv>();
    return *fallbackEnv_;
}

// Tool files and backups go through here, and so does the manifest when SaveManifest is not set,
// so a WriteFile hook receives all of these writes.
base::Status Manager::writeFile(const fs::path& path, std::string_view bytes) {
    return WriteFile ? WriteFile(path, bytes) : writeFileAtomic(path, bytes);
}

base::Status Manager::removeFile(const fs::path& path) {
    return RemoveFile ? RemoveFile(path) : removeFileIfExists(path);
}

// Best effort: a backup that cannot be deleted is left behind without failing the operation. Call
// it only once no record in use points at the backup, since a restore needs that file. An empty
// Backup means there was no original to copy.
void Manager::dropBackup(const Record& r) {
    if (r.Backup.empty()) return;
    std::error_code ec;
    fs::remove(base::pathFromUtf8(r.Backup), ec);
}

// Reads the manifest once; after a success, later calls return at once and do not pick up outside
// edits. The members are assigned only after the whole text has parsed, so a corrupt file leaves
// loaded_ false and the next call tries again. A missing file, or a "records" that is absent or
// null, gives an empty table.
base::Status Manager::loadLocked() {
    if (loaded_) return {};
    auto corrupt = [&](const base::Error& e) {
        return base::fail(base::errorf("接管记录 %s 损坏：%w（备份文件仍在 %s 下）",
                                       {base::pathToUtf8(ManifestPath()), e, base::pathToUtf8(BackupsRoot())}));
    };
    auto bytes = CV_TRY(readFileIfExists(ManifestPath()));
    std::map<std::string, Record, std::less<>> table;
    if (bytes) {
        nlohmann::ordered_json j;
        try {
            j = nlohmann::ordered_json::parse(*bytes);
        } catch (const std::exception& e) {
            return corrupt(base::Error(e.what()));
        }
        if (!j.is_object()) return corrupt(base::Error("顶层不是 JSON 对象"));
        auto it = j.find("records");
        if (it != j.end() && !it->is_null()) {
            if (!it->is_object()) return corrupt(base::Error("\"records\" 不是 JSON 对象"));
            for (const auto& [name, value] : it->items()) {
                auto rec = recordFromJson(value);
                // One bad record rejects the whole table. Skipping it would let the next
                // saveLocked, which writes the full table, drop the only pointer to that tool's
                // backup.
                if (!rec) return corrupt(rec.error());
                table.insert_or_assign(name, std::move(*rec));
            }
        }
    }
    records_ = std::move(table);
    manifestOnDisk_ = std::move(bytes);
    loaded_ = true;
    return {};
}

// Serialises the whole of records_, so callers change the table first and then save. On failure
// the table stays as the caller left it, and taking the change back is the caller's job.
// manifestOnDisk_ moves on only after the write has succeeded.
base::Status Manager::saveLocked() {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["version"] = 1;
    j["records"] = nlohmann::ordered_json::object();
    for (const auto& [name, rec] : records_) j["records"][name] = recordToJson(rec);
    std::string text;
    try {
        text = j.dump(2) + "\n";
    } catch (const std::exception& e) {
        // A path that is not valid UTF-8 cannot be recorded faithfully; refuse rather than mangle it.
        return base::fail(base::Error(e.what()));
    }
    CV_TRY_STATUS(SaveManifest ? SaveManifest(ManifestPath(), text) : writeFile(ManifestPath(), text));
    manifestOnDisk_ = std::move(text);
    return {};
}

// Puts back the exact earlier bytes instead of serialising records_ again, and deletes the file
// when there were none, so a failed first takeover leaves no manifest where none had been.
// records_ is not touched.
base::Status Manager::putManifestLocked(const std::optional<std::string>& bytes) {
    if (bytes) {
        CV_TRY_STATUS(SaveManifest ? SaveManifest(ManifestPath(), *bytes) : writeFile(ManifestPath(), *bytes));
    } else {
        CV_TRY_STATUS(removeFile(ManifestPath()));
    }
    manifestOnDisk_ = bytes;
    return {};
}

// A first takeover is recorded in takeover.json before the tool file is written. Were the process
// to die between the two steps the other way round, the file would be changed with no record
// pointing at its backup, and the next takeover would back up the changed file as if it were the
// original. With the record first, a restore always has the true backup to go back to.
base::Status Manager::recordIntentLocked(const std::string& tool, const Record& intent, const Record& rec) {
    records_.insert_or_assign(tool, intent);
    // The tool file has not been written yet at this point, so dropping the entry and the fresh
    // backup is enough; the caller reopens the permission bits.
    if (auto saved = saveLocked(); !saved) {
        records_.erase(tool);
        dropBackup(rec);
        return base::fail(saveError(saved.error()));
    }
    return {};
}

// Takes back recordIntentLocked after a first takeover failed, and returns the error to report. It
// reads rollbackFailed_, so it must follow the writeWithRollback call it belongs to. The backup is
// deleted last, once the manifest has stopped naming it.
base::Error Manager::forgetIntentLocked(const std::string& tool, const Record& intent, const Record& rec,
                                        const std::optional<std::string>& manifestBefore, base::Error err) {
    if (rollbackFailed_) {
        // The tool file keeps the new content: the record stays, so that a restore can still
        // bring the original back from its backup.
        records_.insert_or_assign(tool, intent);
        return err;
    }
    records_.erase(tool);
    if (auto put = putManifestLocked(manifestBefore); !put) {
        // The manifest on disk may still hold the record, so the table keeps it too and the backup
        // is not deleted.
        records_.insert_or_assign(tool, intent);
        return base::Error(err.text() + "\n" + base::format("回滚接管记录失败：%w", {put.error()}));
    }
    dropBackup(rec);
    return err;
}

// Builds the record of a first takeover and writes the backup before this takeover touches the
// tool file. When the file did not exist there is no backup, and Existed false later makes a
// restore delete the file. The caller fills in the endpoint and WrittenSHA.
base::Result<Record> Manager::newRecordLocked(const std::string& tool, std::string_view mode, const fs::path& path,
                                              bool existed, std::string_view current) {
    Record r;
    r.Tool = tool;
    r.Mode = std::string(mode);
    r.File = base::pathToUtf8(path);
    r.Existed = existed;
    auto t = now();
    r.AppliedAt = base::rfc3339Local(t);
    if (existed) {
        fs::path name = path.filename();
        name += base::pathFromUtf8("." + base::compactStamp(t) + ".orig");
        fs::path backup = backupDir(tool) / name;
        std::error_code ec;
        // The record outlives this process, so the backup path is made absolute where possible; a
        // relative one would depend on the working directory of the later restore.
        fs::path abs = fs::absolute(backup, ec);
        if (!ec) backup = abs;
        if (auto st = writeFile(backup, current); !st) {
            return base::fail(base::errorf("备份原文件失败，没有修改任何文件：%w", {st.error()}));
        }
        r.Backup = base::pathToUtf8(backup);
    }
    return r;
}

// A file that did not exist before has no backup, and the empty string stands for it. For one that
// did exist, a missing backup is an error: taken as empty text, it would make a restore wipe the
// user's settings.
base::Result<std::string> Manager::readBackup(const Record& r) const {
    if (!r.Existed) return std::string();
    const fs::path backup = base::pathFromUtf8(r.Backup);
    auto data = readFileIfExists(backup);
    if (!data) return base::fail(base::errorf("读取备份文件 %s 失败：%w", {r.Backup, data.error()}));
    if (!*data) {
        auto missing = base::fileError("open", backup, std::make_error_code(std::errc::no_such_file_or_directory));
        return base::fail(base::errorf("读取备份文件 %s 失败：%w", {r.Backup, missing}));
    }
    return std::move(**data);
}

// With existed false, the state to go back to is no file at all, so the bytes are ignored and the
// file is removed.
base::Status Manager::restoreBytes(const fs::path& path, std::string_view bytes, bool existed) {
    return existed ? writeFile(path, bytes) : removeFile(path);
}

// Must run before the secret is written and before the record is saved, since it may fill in
// rec.FileMode. It returns the bits it closed, for reopenAfterFailure, or nothing when the file
// holds no secret or others could not read it.
base::Result<std::optional<fs::perms>> Manager::closeSecretFileLocked(Record& rec, const fs::path& path) {
    if (!holdsSecret(rec)) return std::optional<fs::perms>{};
    auto open = readableByOthers(path);
    if (!open) return std::optional<fs::perms>{};
    CV_TRY_STATUS(closeToOthers(path, *open));
    // Only the first closing is recorded. If the user opens the file again and a later write
    // closes it once more, a restore still goes back to the bits from before the takeover.
    if (rec.FileMode.empty()) rec.FileMode = modeText(*open);
    base::logf("%s 原先组或其他用户可读（%s），写入密钥前已改为仅本人可读写；还原时恢复原权限",
               {base::pathToUtf8(path), modeText(*open)});
    return open;
}

// Writes the new text, then runs commit, and puts the old state back if commit fails. If the write
// itself fails, commit does not run and nothing is rolled back. commit must undo its own changes
// before it returns an error, as only the file is handled here. rollbackFailed_ is set here but
// not cleared, so callers reset it just before the call.
base::Status Manager::writeWithRollback(const fs::path& path, std::string_view next, std::string_view old,
                                        bool oldExisted, const std::function<base::Status()>& commit) {
    CV_TRY_STATUS(writeFile(path, next));
    if (!commit) return {};
    auto st = commit();
    if (st) return {};
    if (auto rb = restoreBytes(path, old, oldExisted); !rb) {
        rollbackFailed_ = true;
        return base::fail(withRollbackFailure(st.error(), path, rb.error()));
    }
    return st;
}

// Returns a copy, so it stays valid after the lock is released. A manifest that cannot be loaded
// looks the same as no takeover here; the methods that return a status report the error.
std::optional<Record> Manager::Active(std::string_view tool) {
    std::lock_guard lock(mu_);
    if (!loadLocked()) return std::nullopt;
    auto it = records_.find(tool);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

base::Result<Manager::TakeoverStart> Manager::openTakeoverLocked(const std::string& tool, std::string_view mode) {
    CV_TRY_STATUS(loadLocked());
    fs::path path = CV_TRY(ConfigPath(tool));
    // A takeover of the other kind is put back first: the new one starts from the user's own file.
    if (auto it = records_.find(tool); it != records_.end() && it->second.Mode != mode) {
        // This must come before the file is read below, so that the text and the new backup are
        // the user's own and not the other takeover's. Going from a custom configuration to a key,
        // for example, first brings the original back. If the new takeover then fails, the old one
        // is not reinstated.
        CV_TRY_STATUS(restoreLocked(tool));
    }
    auto current = CV_TRY(readToolFile(path));
    const bool existed = current.has_value();
    return TakeoverStart{std::move(path), existed, std::move(current).value_or("")};
}

// prev is the state to go back to and rec the one to edit; an empty prev marks a first takeover.
// An existing record is reused with its Backup and Existed, because a new backup would copy the
// already changed file. openTakeoverLocked must have run first, so that a record found here has
// the same mode.
base::Result<Manager::TakeoverRecord> Manager::takeoverRecordLocked(const std::string& tool, std::string_view mode,
                                                                    const fs::path& path, bool existed,
                                                                    std::string_view before) {
    if (auto it = records_.find(tool); it != records_.end()) return TakeoverRecord{it->second, it->second};
    return TakeoverRecord{std::nullopt, CV_TRY(newRecordLocked(tool, mode, path, existed, before))};
}

// Tells whether applying the same key again would change nothing; the caller has already found
// that the new text equals the file. Anything that cannot be established, such as an unreadable
// manifest or a failing store, counts as not current, which leads to an ordinary write and not to
// an error.
bool Manager::keyTakeoverCurrentLocked(std::string_view tool, const Record& rec, const fs::path& path,
                                       std::string_view endpoint, std::string_view written, std::string_view key) {
    if (rec.Mode != kModeMerge || rec.File != base::pathToUtf8(path) || rec.Endpoint != endpoint ||
        rec.WrittenSHA != sha(written)) {
        return false;
    }
    // A file the user opened to others again since it got the key is closed again by a write.
    if (holdsSecret(rec) && readableByOthers(path)) return false;
    // Someone may have deleted or edited takeover.json since it was read: then it is written again.
    auto onDisk = readFileIfExists(ManifestPath());
    if (!onDisk || *onDisk != manifestOnDisk_) return false;
    // Claude Code has the key in its file, which the hash above already covers. Codex's file only
    // names the variable, so the variable has to be checked as well.
    if (tool != kCodex) return true;
    if (!rec.EnvSet) return false;
    // Every place the variable reaches, the shells' start-up lines included: a line the user took
    // out would otherwise stay out, and new terminals would lose the key.
    auto holds = env().Holds(kEnvKeyName, key);
    return holds && *holds;
}

// Merges the endpoint and key into the tool's file. For Claude Code both go into the file; for
// Codex the file gets the URL and the key goes into the environment variable. Applying again over
// an existing key takeover updates its record and keeps the first backup.
base::Status Manager::ApplyKey(std::string_view tool, std::string_view endpointIn, std::string_view key,
                               bool* changed) {
    // Set before any return, so it stays true on errors too; only the path that finds nothing to
    // write sets it to false.
    if (changed) *changed = true;
    if (key.empty()) return base::fail("密钥为空");
    CV_TRY_STATUS(checkTool(tool));
    const std::string name(tool);
    const std::string endpoint = trimSlashes(endpointIn);
    std::lock_guard lock(mu_);
    const TakeoverStart start = CV_TRY(openTakeoverLocked(name, kModeMerge));
    const fs::path& path = start.path;
    const bool existed = start.existed;
    const std::string& before = start.before;

    std::string next;
    bool addedModel = false;
    if (tool == kClaudeCode) {
        next = CV_TRY(claudeApply(before, endpoint, key));
    } else {
        auto applied = CV_TRY(codexApply(before, endpoint + "/v1"));
        next = std::move(applied.text);
        addedModel = applied.addedModel;
    }

    // Most launches apply the profile that is already there: nothing is written then, so that
    // the file keeps its time stamp and a launch costs no flush to the disk.
    if (auto it = records_.find(name); it != records_.end() && existed && next == before &&
                                       keyTakeoverCurrentLocked(tool, it->second, path, endpoint, next, key)) {
        if (changed) *changed = false;
        return {};
    }

    TakeoverRecord taken = CV_TRY(takeoverRecordLocked(name, kModeMerge, path, existed, before));
    const std::optional<Record>& prev = taken.prev;
    Record& rec = taken.rec;
    // Set but not cleared: a repeated apply that adds nothing keeps the flag of the earlier one,
    // because codexRestore still has to know about that addition.
    if (addedModel) rec.AddedModel = true;
    rec.Endpoint = endpoint;
    rec.WrittenSHA = sha(next);
    rec.AppliedAt = base::rfc3339Local(now());
    auto closed = closeSecretFileLocked(rec, path);
    if (!closed) {
        // Only a backup made by this call may go; with prev set, it belongs to the takeover that
        // is still in force.
        if (!prev) dropBackup(rec);
        return base::fail(closed.error());
    }

    // Copied now because recordIntentLocked saves the manifest and so replaces manifestOnDisk_. If
    // it is empty, a rollback deletes takeover.json.
    const std::optional<std::string> manifestBefore = manifestOnDisk_;
    Record intent = rec;
    if (tool == kCodex) intent.EnvSet = true;  // a restore after a crash removes the variable too
    // A repeated takeover needs no intent: the manifest already holds a record that points at the
    // true backup.
    if (!prev) {
        if (auto st = recordIntentLocked(name, intent, rec); !st) {
            reopenAfterFailure(path, *closed);
            return st;
        }
    }

    // Runs once the tool file has its new text: the variable first, then the record. If the record
    // cannot be saved, it puts the variable and records_ back itself and leaves the file to
    // writeWithRollback.
    auto commit = [&]() -> base::Status {
        // Two levels give three states: outer empty means the store could not tell, inner empty
        // means the variable was not set, and otherwise it is the earlier value. On undo, the
        // second state leads to Unset and the third to Set.
        std::optional<std::optional<std::string>> envBefore;  // known earlier value of the variable
        if (tool == kCodex) {
            if (auto got = env().Get(kEnvKeyName)) envBefore = std::move(*got);
            if (auto st = env().Set(kEnvKeyName, key); !st) {
                return base::fail(base::errorf("设置环境变量 %s 失败：%w", {kEnvKeyName, st.error()}));
            }
            rec.EnvSet = true;
        }
        records_.insert_or_assign(name, rec);
        auto saved = saveLocked();
        if (saved) return {};
        base::Error err = saveError(saved.error());
        if (tool == kCodex) {
            // Put the variable back as it was: its earlier value when the store could tell it,
            // otherwise remove it when this takeover was the first to set it.
            base::Status undo;
            if (envBefore) {
                undo = *envBefore ? env().Set(kEnvKeyName, **envBefore) : env().Unset(kEnvKeyName);
            } else if (!(prev && prev->EnvSet)) {
                undo = env().Unset(kEnvKeyName);
            }
            if (!undo) err = withEnvRollbackFailure(err, undo.error());
        }
        if (prev) {
            records_.insert_or_assign(name, *prev);
        } else {
            records_.erase(name);
        }
        return base::fail(err);
    };
    rollbackFailed_ = false;
    auto st = writeWithRollback(path, next, before, existed, commit);
    if (!st) {
        // After a failed rollback the file still has the new text, which may include the key, so
        // it stays closed to others.
        if (!rollbackFailed_) reopenAfterFailure(path, *closed);
        if (prev) {
            records_.insert_or_assign(name, *prev);
            return st;
        }
        return base::fail(forgetIntentLocked(name, intent, rec, manifestBefore, st.error()));
    }
    return {};
}

// Replaces the whole file with the user's text. The text is validated before anything else, so a
// malformed one changes nothing, not even a key takeover that would have been restored first.
// Unlike ApplyKey, it has no shortcut for unchanged text and writes on each call.
base::Status Manager::ApplyCustom(std::string_view tool, std::string_view text) {
    CV_TRY_STATUS(ValidateText(tool, text));
    const std::string name(tool);
    std::lock_guard lock(mu_);
    const TakeoverStart start = CV_TRY(openTakeoverLocked(name, kModeReplace));
    const fs::path& path = start.path;
    const bool existed = start.existed;
    const std::string& before = start.before;
    TakeoverRecord taken = CV_TRY(takeoverRecordLocked(name, kModeReplace, path, existed, before));
    const std::optional<Record>& prev = taken.prev;
    Record& rec = taken.rec;
    rec.WrittenSHA = sha(text);
    rec.AppliedAt = base::rfc3339Local(now());
    auto closed = closeSecretFileLocked(rec, path);
    if (!closed) {
        if (!prev) dropBackup(rec);
        return base::fail(closed.error());
    }
    const std::optional<std::string> manifestBefore = manifestOnDisk_;
    if (!prev) {
        // No variable is involved, so the intent is already the final record. For a first takeover
        // commit saves it a second time; for a repeated one commit's save is the only one.
        if (auto st = recordIntentLocked(name, rec, rec); !st) {
            reopenAfterFailure(path, *closed);
            return st;
        }
    }

    auto commit = [&]() -> base::Status {
        records_.insert_or_assign(name, rec);
        auto saved = saveLocked();
        if (saved) return {};
        if (prev) {
            records_.insert_or_assign(name, *prev);
        } else {
            records_.erase(name);
        }
        return base::fail(saveError(saved.error()));
    };
    rollbackFailed_ = false;
    auto st = writeWithRollback(path, text, before, existed, commit);
    if (!st) {
        if (!rollbackFailed_) reopenAfterFailure(path, *closed);
        // records_ already holds prev here: commit puts it back when its save fails, and a failed
        // file write comes before any change to the table.
        if (prev) return st;
        return base::fail(forgetIntentLocked(name, rec, rec, manifestBefore, st.error()));
    }
    return {};
}

base::Status Manager::Retarget(std::string_view tool, std::string_view endpoint) {
    CV_TRY_STATUS(checkTool(tool));
    std::lock_guard lock(mu_);
    return retargetLocked(std::string(tool), endpoint);
}

// Moves an existing key takeover to another endpoint. With no record, or with a custom
// configuration, it succeeds without doing anything, since that text is the user's own. The key is
// not passed in, and Codex's variable is not touched.
base::Status Manager::retargetLocked(const std::string& tool, std::string_view endpointIn) {
    const std::string endpoint = trimSlashes(endpointIn);
    CV_TRY_STATUS(loadLocked());
    auto it = records_.find(tool);
    if (it == records_.end() || it->second.Mode != kModeMerge) return {};
    // A copy and not a reference, because commit overwrites the table entry and the failure paths
    // need the old record.
    const Record copy = it->second;
    const fs::path path = base::pathFromUtf8(copy.File);
    auto current = CV_TRY(readToolFile(path));
    const bool existed = current.has_value();
    const std::string before = current.value_or("");
    std::string next;
    if (tool == kClaudeCode) {
        next = CV_TRY(claudeApply(before, endpoint, ""));
    } else {
        next = CV_TRY(codexApply(before, endpoint + "/v1")).text;
    }
    Record rec = copy;
    rec.Endpoint = endpoint;
    rec.WrittenSHA = sha(next);
    auto closed = CV_TRY(closeSecretFileLocked(rec, path));
    auto commit = [&]() -> base::Status {
        records_.insert_or_assign(tool, rec);
        auto saved = saveLocked();
        if (saved) return {};
        records_.insert_or_assign(tool, copy);
        return base::fail(saveError(saved.error()));
    };
    rollbackFailed_ = false;
    auto st = writeWithRollback(path, next, before, existed, commit);
    if (!st) {
        records_.insert_or_assign(tool, copy);
        if (!rollbackFailed_) reopenAfterFailure(path, closed);
    }
    return st;
}

// Moves several tools to one endpoint, all or none. The first loop only checks and takes
// snapshots, so a refusal there leaves every file as it was. The second loop writes the tools one
// by one, and then the caller's commit runs with mu_ still held. With tools A and B, a failure at
// B puts A back as well.
base::Status Manager::RetargetManaged(const std::vector<std::string>& tools, std::string_view endpoint,
                                      const std::function<base::Status()>& commit) {
    std::lock_guard lock(mu_);
    CV_TRY_STATUS(loadLocked());
    std::vector<before> snaps;
    for (const auto& tool : tools) {
        CV_TRY_STATUS(checkTool(tool));
        auto it = records_.find(tool);
        // Stricter than Retarget: a listed tool without a key takeover is an error here, where
        // Retarget would quietly do nothing.
        if (it == records_.end() || it->second.Mode != kModeMerge) {
            return base::fail(base::errorf("%s 的接管记录不一致，请重新选择密钥配置", {tool}));
        }
        auto data = CV_TRY(readToolFile(base::pathFromUtf8(it->second.File)));
        if (!data) return base::fail(base::errorf("%s 配置文件不存在，请重新选择密钥配置", {tool}));
        if (tool == kClaudeCode) {
            auto managed = CV_TRY(claudeManagedValues(*data));
            // The retargeting below has no key to supply, so one must already be in the file.
            if (managed.token.empty()) return base::fail("Claude Code 配置缺少密钥，请重新选择密钥配置");
        }
        // The flag is fixed at true because a missing file has already been refused, so a rollback
        // writes this text back and does not delete.
        snaps.push_back(before{tool, it->second, std::move(*data), true});
    }

    // Puts back every snapshot, including tools not reached yet, and carries on past a failure so
    // that one bad file does not hold up the rest. Each failure adds a line below the text of the
    // trigger. The manifest is saved once, after all records are back.
    auto rollback = [&](const base::Error& trigger) {
        std::string text = trigger.text();
        auto addLine = [&text](const std::string& line) { text.append("\n").append(line); };
        for (const auto& s : snaps) {
            records_.insert_or_assign(s.tool, s.record);
            if (auto st = restoreBytes(base::pathFromUtf8(s.record.File), s.data, s.existed); !st) {
                addLine(base::format("回滚 %s 失败，请检查配置：%w", {s.tool, st.error()}));
            }
        }
        if (!snaps.empty()) {
            if (auto st = saveLocked(); !st) addLine(base::format("回滚接管记录失败：%w", {st.error()}));
        }
        return base::fail(base::Error(text));
    };

    for (const auto& s : snaps) {
        if (auto st = retargetLocked(s.tool, endpoint); !st) {
            return rollback(base::errorf("更新 %s 的线路失败：%w", {s.tool, st.error()}));
        }
    }
    if (commit) {
        if (auto st = commit(); !st) return rollback(st.error());
    }
    return {};
}

base::Status Manager::Restore(std::string_view tool) {
    CV_TRY_STATUS(checkTool(tool));
    std::lock_guard lock(mu_);
    CV_TRY_STATUS(loadLocked());
    return restoreLocked(std::string(tool));
}

// Reads and decides first, then changes the variable, the file and the manifest in that order,
// each failure undoing the steps before it. openTakeoverLocked uses it too, so the table must be
// loaded. Having no record counts as success.
base::Status Manager::restoreLocked(const std::string& tool) {
    auto it = records_.find(tool);
    if (it == records_.end()) return {};
    const Record rec = it->second;
    const fs::path path = base::pathFromUtf8(rec.File);
    auto current = CV_TRY(readToolFile(path));
    const bool exists = current.has_value();
    const std::string text = current.value_or("");
    // Read before the first change, so an unreadable backup stops the restore with the file,
    // variable and record intact.
    const std::string backup = CV_TRY(readBackup(rec));

    RestoreDecision decision;
    // A custom configuration has nothing to merge, and neither does a file that has vanished, so
    // the backup is taken whole and later edits to a custom file are not carried over. If there
    // was no file before the takeover, the decision is to delete.
    if (rec.Mode == kModeReplace || !exists) {
        decision = rec.Existed ? RestoreDecision{false, backup} : RestoreDecision{true, {}};
    } else if (tool == kClaudeCode) {
        auto d = claudeRestore(text, backup, rec.Existed);
        if (!d) return base::fail(base::errorf("还原 %s 失败：%w（备份文件在 %s）", {rec.File, d.error(), rec.Backup}));
        decision = std::move(*d);
    } else {
        decision = codexRestore(text, backup, rec.Existed, rec.AddedModel);
    }

    // The variable's value before this restore, to put back when a later step fails.
    std::optional<std::optional<std::string>> envBefore;
    if (rec.EnvSet) {
        if (auto got = env().Get(kEnvKeyName)) envBefore = std::move(*got);
        if (auto st = env().Unset(kEnvKeyName); !st) {
            return base::fail(base::errorf("删除环境变量 %s 失败：%w", {kEnvKeyName, st.error()}));
        }
    }
    // Does nothing when this restore left the variable alone, when it was not set, or when its
    // earlier value could not be read.
    auto undoEnv = [&](base::Error err) {
        if (envBefore && *envBefore) {
            if (auto st = env().Set(kEnvKeyName, **envBefore); !st) err = withEnvRollbackFailure(err, st.error());
        }
        return err;
    };

    // A link the user made since the takeover stays: its target is emptied of what this system
    // wrote instead of the link being deleted, which would leave the key in the dotfiles copy.
    if (decision.Delete && exists && fs::is_symlink(path)) decision = RestoreDecision{false, emptyToolFile(tool)};

    // Stays false when the file already has the wanted content or is already gone. The file then
    // keeps its time stamp, and a failed save below has nothing to put back.
    bool wrote = false;
    if (decision.Delete) {
        if (exists) {
            if (auto st = removeFile(path); !st) return base::fail(undoEnv(st.error()));
            wrote = true;
        }
    } else if (!(exists && text == decision.Content)) {
        if (auto st = writeFile(path, decision.Content); !st) return base::fail(undoEnv(st.error()));
        wrote = true;
    }

    // The entry must go before the save, which writes the table as it stands; if the save fails,
    // the record returns, so the restore can be tried again.
    records_.erase(tool);
    if (auto st = saveLocked(); !st) {
        records_.insert_or_assign(tool, rec);
        base::Error err = saveError(st.error());
        if (wrote) {
            if (auto rb = restoreBytes(path, text, exists); !rb) err = withRollbackFailure(err, path, rb.error());
        }
        return base::fail(undoEnv(err));
    }
    // The file is the user's again, and so are its permission bits.
    if (!decision.Delete && !rec.FileMode.empty()) {
        // Starts as a failure so that a FileMode that does not parse is logged like a failed
        // change of bits. Neither fails the restore: the file and manifest are already in their
        // final state.
        base::Status reopened = base::fail("not a permission");
        if (auto mode = modeFromText(rec.FileMode)) reopened = putModeBack(path, *mode);
        if (!reopened) base::logf("恢复 %s 的原权限 %s 失败：%w", {rec.File, rec.FileMode, reopened.error()});
    }
    dropBackup(rec);
    return {};
}

// Removes the variable without looking at or changing the records, so a Codex record keeps its
// EnvSet. The next ApplyKey asks the store as well as the record before it skips a write.
base::Status Manager::ClearEnv() {
    std::lock_guard lock(mu_);
    return env().Unset(kEnvKeyName);
}

// Shows the file as it is on disk, with or without a takeover. It only reads, so it does not go
// through readToolFile and its refusal of links. A missing file gives empty text and leaves Disk
// at its default.
base::Result<FileView> Manager::KeyView(std::string_view tool) {
    CV_TRY_STATUS(checkTool(tool));
    std::lock_guard lock(mu_);
    CV_TRY_STATUS(loadLocked());
    const fs::path path = CV_TRY(ConfigPath(tool));
    auto current = CV_TRY(readFileIfExists(path));
    FileView v;
    v.Path = DisplayPath(tool);
    v.Language = language(tool);
    v.Text = current.value_or("");
    if (tool == kClaudeCode) {
        v.Managed = {"env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_AUTH_TOKEN"};
        if (current) v.Disk = claudeDisk(*current);
    } else {
        v.Managed = {"model_provider", "[model_providers.corvalet]"};
        if (current) v.Disk = codexDisk(*current);
    }
    return v;
}

// Saves the user's edit of a file under a key takeover. The URL and key are not taken from the
// edited text: they are enforced on it, and what was ignored is returned. The record keeps its
// backup, so a later restore still goes back to the file from before the takeover.
base::Result<std::vector<Ignored>> Manager::SaveKeyView(std::string_view tool, std::string_view text) {
    CV_TRY_STATUS(checkTool(tool));
    const std::string name(tool);
    std::lock_guard lock(mu_);
    CV_TRY_STATUS(loadLocked());
    auto it = records_.find(name);
    if (it == records_.end() || it->second.Mode != kModeMerge) {
        return base::fail("这个工具当前没有使用 Corvalet 密钥，没有可保存的内容");
    }
    const Record copy = it->second;
    const fs::path path = base::pathFromUtf8(copy.File);
    auto current = CV_TRY(readToolFile(path));
    const bool exists = current.has_value();
    const std::string before = current.value_or("");

    std::string next;
    std::vector<Ignored> ignored;
    if (tool == kClaudeCode) {
        // Read from the file on disk, not from the edited text, so an edit cannot change the key.
        // Without a key there, nothing could be enforced and the save is refused.
        auto managed = CV_TRY(claudeManagedValues(before));
        if (managed.token.empty()) return base::fail("当前文件里没有 Corvalet 的密钥，请重新选择密钥");
        // A base URL the user removed from the file is not one to enforce: the line comes from the
        // record then, as on the Codex side.
        std::string url = managed.baseURL.empty() ? copy.Endpoint : managed.baseURL;
        auto enforced = CV_TRY(claudeEnforce(text, url, managed.token));
        next = std::move(enforced.bytes);
        ignored = std::move(enforced.ignored);
    } else {
        std::string url = codexManagedValue(before, "base_url");
        if (url.empty()) url = copy.Endpoint + "/v1";
        auto enforced = CV_TRY(codexEnforce(text, url));
        next = std::move(enforced.text);
        ignored = std::move(enforced.ignored);
    }
    Record rec = copy;
    // The hash has to follow the saved text, or the next ApplyKey would take the file for changed
    // and write it again.
    rec.WrittenSHA = sha(next);
    auto closed = CV_TRY(closeSecretFileLocked(rec, path));
    auto commit = [&]() -> base::Status {
        records_.insert_or_assign(name, rec);
        auto saved = saveLocked();
        if (saved) return {};
        records_.insert_or_assign(name, copy);
        return base::fail(saveError(saved.error()));
    };
    rollbackFailed_ = false;
    if (auto st = writeWithRollback(path, next, before, exists, commit); !st) {
        if (!rollbackFailed_) reopenAfterFailure(path, closed);
        return base::fail(st.error());
    }
    return ignored;
}

base::Status Manager::ValidateText(std::string_view tool, std::string_view text) const {
    CV_TRY_STATUS(checkTool(tool));
    if (tool == kCodex) {
        if (auto st = ValidateTOML(text); !st)
            return base::fail(base::errorf("config.toml 格式有误：%w", {st.error()}));
        return {};
    }
    if (auto st = ValidateJSON(text); !st)
        return base::fail(base::errorf("settings.json 不是合法的 JSON 对象：%w", {st.error()}));
    return {};
}

base::Result<std::vector<Template>> Manager::Templates(std::string_view tool, std::string_view baseURL) const {
    CV_TRY_STATUS(checkTool(tool));
    if (tool == kCodex) return std::vector<Template>{codexTemplate(baseURL)};
    return std::vector<Template>{claudeTemplate(baseURL)};
}

// Lists the folders in which writes of tool files and start-up files may leave temporary files.
// The list is not freed of duplicates: two overrides naming the same folder give it twice. The
// data directory is not added here.
std::vector<fs::path> Manager::TempFolders() const {
    std::vector<fs::path> out;
    for (std::string_view tool : {kClaudeCode, kCodex}) {
        auto path = ConfigPath(tool);
        if (!path) continue;
        out.push_back(path->parent_path());
        // A linked tool file is written beside the end of its link, where its temporary files lie.
        std::error_code ec;
        if (fs::is_symlink(*path, ec)) {
            if (auto target = writeTarget(*path); target && target->parent_path() != path->parent_path())
                out.push_back(target->parent_path());
        }
    }
#ifndef _WIN32
    // Env is examined directly because env() is not const and could create the fallback store.
    // With no store, or one of another type, the cast gives null and nothing is added.
    if (const auto* user = dynamic_cast<const UserEnv*>(Env.get()); user && !user->File.empty()) {
        out.push_back(user->File.parent_path());
        // The shells' start-up files are written the same way.
        if (user->Shell) {
            for (const auto& f : shellStartupFiles(user->Shell->Home, user->Shell->ZDotDir))
                out.push_back(f.parent_path());
        }
    }
#endif
    return out;
}

}  // namespace corvalet::toolcfg
