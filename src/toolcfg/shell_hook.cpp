#include "toolcfg/shell_hook.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/timefmt.h"
#include "toolcfg/atomic.h"
#include "toolcfg/links.h"
#include "toolcfg/shell_env_file.h"
#include "toolcfg/shell_startup.h"
#include "toolcfg/text_lines.h"

namespace corvalet::toolcfg {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

nlohmann::ordered_json entryToJson(const ShellHookEntry& e) {
    nlohmann::ordered_json j;
    j["file"] = e.File;
    j["existed"] = e.Existed;
    j["backup"] = e.Backup;
    j["line"] = e.Line;
    j["added_line_feed"] = e.AddedLineFeed;
    j["written_sha256"] = e.WrittenSHA;
    return j;
}

ShellHookEntry entryFromJson(const nlohmann::ordered_json& j) {
    ShellHookEntry e;
    e.File = j.at("file").get<std::string>();
    e.Existed = j.at("existed").get<bool>();
    e.Backup = j.value("backup", std::string());
    e.Line = j.at("line").get<std::string>();
    e.AddedLineFeed = j.value("added_line_feed", false);
    e.WrittenSHA = j.value("written_sha256", std::string());
    return e;
}

// Puts a file back to the bytes it had, or deletes it when it did not exist.
base::Status putBack(const fs::path& path, const std::optional<std::string>& bytes,
                     const std::function<base::Status(const fs::path&, std::string_view)>& write) {
    if (bytes) return write(path, *bytes);
    return removeFileIfExists(path);
}

// Whether a start-up file that lost the line since is just what restoring its entry would give
// back: the user took out the line and changed nothing else.
bool asBeforeTheLine(const ShellHookEntry& e, std::string_view current) {
    std::string earlier;
    if (e.Existed) {
        auto backup = readFileIfExists(base::pathFromUtf8(e.Backup));
        if (!backup || !*backup) return false;
        earlier = std::move(**backup);
    }
    return current == earlier || (e.AddedLineFeed && current == earlier + "\n");
}

// A backup name that no other backup has, so that two copies taken within one second never
// overwrite each other.
fs::path freshBackupPath(const fs::path& folder, const fs::path& file) {
    const std::string stem = file.filename().string() + "." + base::compactStamp(std::chrono::system_clock::now());
    fs::path candidate = folder / (stem + ".orig");
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = folder / (stem + "-" + std::to_string(n) + ".orig");
    return candidate;
}

base::Error withUndoFailure(base::Error err, const fs::path& path, const base::Error& undo) {
    return base::errorf("%w（并且回滚 %s 失败：%v，请手动检查）", {err, base::pathToUtf8(path), undo});
}

}  // namespace

std::string shellEnvSet(std::string_view content, std::string_view name, std::string_view value) {
    const std::string prefix = shellExportPrefix(name);
    const std::string line = shellExportLine(name, value);
    std::string out;
    bool done = false;
    for (auto l : splitLines(content)) {
        if (l.starts_with(prefix)) {
            if (done) continue;
            out += line;
            done = true;
        } else {
            out += l;
        }
        out += '\n';
    }
    if (!done) out += line + "\n";
    return out;
}

std::string shellEnvUnset(std::string_view content, std::string_view name) {
    const std::string prefix = shellExportPrefix(name);
    std::string out;
    for (auto l : splitLines(content)) {
        if (l.starts_with(prefix)) continue;
        out += l;
        out += '\n';
    }
    return out;
}

std::optional<std::string> shellAddHookLine(std::string_view content, std::string_view line, bool& addedLineFeed) {
    addedLineFeed = false;
    for (auto l : splitLines(content)) {
        if (l == line) return std::nullopt;
    }
    std::string out(content);
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
        addedLineFeed = true;
    }
    out += line;
    out += '\n';
    return out;
}

std::string shellRemoveHookLine(std::string_view content, std::string_view line, bool addedLineFeed) {
    std::string out;
    std::size_t start = 0;
    bool removed = false;
    while (start < content.size()) {
        auto nl = content.find('\n', start);
        const bool hasFeed = nl != std::string_view::npos;
        if (!hasFeed) nl = content.size();
        std::string_view l = content.substr(start, nl - start);
        if (l == line) {
            removed = true;
            // The line feed put before the line goes with it when nothing follows: the file ends
            // again exactly where the user's last line ended.
            if (addedLineFeed && nl + 1 >= content.size() && !out.empty() && out.back() == '\n') out.pop_back();
        } else {
            out += l;
            if (hasFeed) out += '\n';
        }
        start = nl + 1;
    }
    if (!removed) return std::string(content);
    return out;
}

fs::path ShellHook::EnvFile() const { return DataDir / std::string(kShellEnvFileName); }
fs::path ShellHook::RecordFile() const { return DataDir / std::string(kShellHookRecordName); }

base::Status ShellHook::write(const fs::path& path, std::string_view bytes) {
    return WriteFile ? WriteFile(path, bytes) : writeFileAtomic(path, bytes);
}

base::Result<std::vector<ShellHookEntry>> ShellHook::Entries() const {
    std::lock_guard lock(mu_);
    return loadLocked();
}

base::Result<std::vector<ShellHookEntry>> ShellHook::loadLocked() const {
    auto bytes = CV_TRY(readFileIfExists(RecordFile()));
    std::vector<ShellHookEntry> out;
    if (!bytes) return out;
    try {
        auto j = nlohmann::ordered_json::parse(*bytes);
        for (const auto& e : j.at("files")) out.push_back(entryFromJson(e));
    } catch (const std::exception& e) {
        return base::fail(base::errorf("shell 启动文件的接管记录 %s 损坏：%s（备份文件仍在 %s 下）",
                                       {base::pathToUtf8(RecordFile()), e.what(),
                                        base::pathToUtf8(DataDir / "backups" / std::string(kShellHookBackupFolder))}));
    }
    return out;
}

base::Status ShellHook::saveLocked(const std::vector<ShellHookEntry>& entries) {
    if (entries.empty()) return removeFileIfExists(RecordFile());
    nlohmann::ordered_json j;
    j["version"] = 1;
    j["files"] = nlohmann::ordered_json::array();
    for (const auto& e : entries) j["files"].push_back(entryToJson(e));
    std::string text;
    try {
        text = j.dump(2) + "\n";
    } catch (const std::exception& e) {
        // A path that is not valid UTF-8 cannot be recorded faithfully; refuse rather than mangle it.
        return base::fail(base::Error(e.what()));
    }
    return write(RecordFile(), text);
}

base::Status ShellHook::Set(std::string_view name, std::string_view value) {
    std::lock_guard lock(mu_);
    auto entries = CV_TRY(loadLocked());
    const fs::path envFile = EnvFile();

    // The private file first: a start-up file never reads a file that is not there yet.
    const auto envBefore = CV_TRY(readFileIfExists(envFile));
    const std::string envNext = shellEnvSet(envBefore.value_or(""), name, value);
    const bool envChanged = !(envBefore && *envBefore == envNext);
    if (envChanged) {
        CV_TRY_STATUS(write(envFile, envNext));
        std::error_code ec;
        fs::permissions(envFile, fs::perms::owner_read | fs::perms::owner_write, ec);  // it holds a key
    }

    // Each start-up file changed by this call, to put back in reverse when a later one fails.
    struct Done {
        fs::path path;
        std::optional<std::string> before;
        std::string newBackup;
    };
    std::vector<Done> done;
    const auto entriesBefore = entries;
    auto undo = [&](base::Error err) {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            auto st = putBack(it->path, it->before, [&](const fs::path& p, std::string_view b) { return write(p, b); });
            if (!st) err = withUndoFailure(err, it->path, st.error());
            if (!it->newBackup.empty()) (void)removeFileIfExists(base::pathFromUtf8(it->newBackup));  // unused copy
        }
        if (!done.empty()) {
            if (auto st = saveLocked(entriesBefore); !st) err = withUndoFailure(err, RecordFile(), st.error());
        }
        if (envChanged) {
            if (auto st =
                    putBack(envFile, envBefore, [&](const fs::path& p, std::string_view b) { return write(p, b); });
                !st)
                err = withUndoFailure(err, envFile, st.error());
        }
        return base::fail(err);
    };

    const std::string line = shellHookLine(envFile);
    std::vector<std::string> replacedBackups;  // deleted once every file has its line
    for (const fs::path& file : shellStartupFiles(Home, ZDotDir)) {
        auto current = readToolFile(file);
        if (!current)
            return undo(base::errorf("读取 shell 启动文件 %s 失败：%w", {base::pathToUtf8(file), current.error()}));
        bool addedLineFeed = false;
        auto next = shellAddHookLine(current->value_or(""), line, addedLineFeed);
        if (!next) continue;  // already reads the private file: never rewritten

        const std::string fileText = base::pathToUtf8(file);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const ShellHookEntry& e) { return e.File == fileText && e.Line == line; });
        const fs::path backupFolder = DataDir / "backups" / std::string(kShellHookBackupFolder);
        auto backUp = [&](std::string& newBackup) -> base::Status {
            const fs::path backup = freshBackupPath(backupFolder, file);
            if (auto st = write(backup, **current); !st)
                return base::fail(base::errorf("备份 shell 启动文件 %s 失败：%w", {fileText, st.error()}));
            newBackup = base::pathToUtf8(backup);
            return {};
        };
        std::string newBackup;
        if (it == entries.end()) {
            ShellHookEntry e;
            e.File = fileText;
            e.Existed = current->has_value();
            e.Line = line;
            if (e.Existed) {
                if (auto st = backUp(newBackup); !st) return undo(st.error());
                e.Backup = newBackup;
            }
            entries.push_back(std::move(e));
            it = std::prev(entries.end());
        } else if (*current && !asBeforeTheLine(*it, **current)) {
            // The line was taken out and the file changed otherwise since: the earlier backup
            // would undo the user's change when the line is removed, so the file as it is now
            // becomes what a removal gives back.
            if (auto st = backUp(newBackup); !st) return undo(st.error());
            if (!it->Backup.empty()) replacedBackups.push_back(it->Backup);
            it->Existed = true;
            it->Backup = newBackup;
        }
        // The line was only taken out by the user since (or the file deleted): the backup stays
        // the file before the first change.
        it->AddedLineFeed = addedLineFeed;
        it->WrittenSHA = sha(*next);

        // The record before the file, so that a crash in between still knows what to take out.
        if (auto st = saveLocked(entries); !st) {
            if (!newBackup.empty()) (void)removeFileIfExists(base::pathFromUtf8(newBackup));  // unused copy
            entries = entriesBefore;
            return undo(base::errorf("保存 shell 启动文件记录失败：%w", {st.error()}));
        }
        done.push_back({file, *current, newBackup});
        if (auto st = write(file, *next); !st)
            return undo(base::errorf("修改 shell 启动文件 %s 失败：%w", {fileText, st.error()}));
    }
    for (const auto& b : replacedBackups) (void)removeFileIfExists(base::pathFromUtf8(b));  // no entry names it now
    return {};
}

base::Result<bool> ShellHook::Holds(std::string_view name, std::string_view value) const {
    std::lock_guard lock(mu_);
    const fs::path envFile = EnvFile();
    const auto env = CV_TRY(readFileIfExists(envFile));
    if (!env || shellEnvSet(*env, name, value) != *env) return false;
    // A line the user took out, or a start-up file deleted, is what Set would write back.
    const std::string line = shellHookLine(envFile);
    for (const fs::path& file : shellStartupFiles(Home, ZDotDir)) {
        auto current = readToolFile(file);
        if (!current)
            return base::fail(
                base::errorf("读取 shell 启动文件 %s 失败：%w", {base::pathToUtf8(file), current.error()}));
        bool addedLineFeed = false;
        if (shellAddHookLine(current->value_or(""), line, addedLineFeed)) return false;
    }
    return true;
}

base::Status ShellHook::Unset(std::string_view name) {
    std::lock_guard lock(mu_);
    const fs::path envFile = EnvFile();
    const auto envBefore = CV_TRY(readFileIfExists(envFile));
    const std::string envNext = shellEnvUnset(envBefore.value_or(""), name);
    if (!blank(envNext)) {
        if (envBefore && *envBefore == envNext) return {};
        return write(envFile, envNext);
    }
    // No variable left: the start-up files go back first, so that a failure leaves every line
    // still pointing at a file that is there.
    CV_TRY_STATUS(removeHooksLocked());
    return removeFileIfExists(envFile);
}

base::Status ShellHook::removeHooksLocked() {
    auto entries = CV_TRY(loadLocked());
    std::vector<std::string> backups;
    // Newest first: a later entry's backup holds what an earlier one wrote.
    while (!entries.empty()) {
        const ShellHookEntry e = entries.back();
        const fs::path path = base::pathFromUtf8(e.File);
        auto fail = [&](const base::Error& err) -> base::Status {
            if (auto st = saveLocked(entries); !st) {
                return base::fail(base::errorf("%w（并且保存 shell 启动文件记录失败：%v）", {err, st.error()}));
            }
            return base::fail(err);
        };
        auto current = readToolFile(path);
        if (!current) return fail(base::errorf("读取 shell 启动文件 %s 失败：%w", {e.File, current.error()}));

        std::optional<std::string> backup;
        if (e.Existed) {
            auto b = readFileIfExists(base::pathFromUtf8(e.Backup));
            if (!b || !*b) {
                // Without the backup the line can still be taken out of a file that is there.
                if (!*current) {
                    return fail(base::errorf("读取备份文件 %s 失败：%w",
                                             {e.Backup, b ? base::Error("文件不存在") : b.error()}));
                }
            } else {
                backup = std::move(**b);
            }
        }

        // Decide: the whole earlier file when the file is gone or still exactly as written;
        // otherwise the file as the user has it now, without the line.
        std::optional<std::string> next;  // nullopt: delete
        bool change = true;
        if (!*current || (sha(**current) == e.WrittenSHA && (backup || !e.Existed))) {
            if (e.Existed) {
                next = *backup;
            } else if (!*current) {
                change = false;
            }
        } else {
            std::string without = shellRemoveHookLine(**current, e.Line, e.AddedLineFeed);
            if (without == **current) {
                change = false;
            } else if (!(without.empty() && !e.Existed)) {
                next = std::move(without);
            }
        }
        if (change && !(*current && next && **current == *next)) {
            auto st = next ? write(path, *next) : removeFileIfExists(path);
            if (!st) {
                return fail(
                    base::errorf("还原 shell 启动文件 %s 失败：%w（备份文件在 %s）", {e.File, st.error(), e.Backup}));
            }
        }
        if (!e.Backup.empty()) backups.push_back(e.Backup);
        entries.pop_back();
    }
    CV_TRY_STATUS(saveLocked(entries));
    for (const auto& b : backups)
        (void)removeFileIfExists(base::pathFromUtf8(b));  // the files are back: copies not needed
    return {};
}

}  // namespace corvalet::toolcfg
