// Launch preparation with its automatic key choice, the small per-user settings, and putting
// every tool back at once.
#include <algorithm>

#include "appcore/core.h"
#include "config/build_config.h"

namespace corvalet::appcore {
using base::Result;
using base::Status;

// Tells whether the automatic choice may take a key and whether a stored choice can still be
// written to a tool. A key without its full text fails here even when it is enabled, since Key is
// then empty.
bool usableLaunchKey(const KeyRef& key) {
    if (!key.Active || key.ID.empty() || key.Key.size() <= 3) return false;
    if (!key.Key.starts_with(config::kKeyPrefix)) return false;
    // The explicit length 5 makes the NUL part of the search set; without it the view would end
    // before that character. One blank, line break or NUL anywhere in the key rejects it.
    return key.Key.find_first_of(std::string_view(" \t\r\n\0", 5)) == std::string::npos;
}

// Picks the key for one launch, writes it to the tool's configuration and, if the pick was
// automatic, records it. With no stored choice and keys A (disabled) and B (usable), B is chosen,
// Current gets the prefix plus B's ID, and AutoSelected is true. The next launch finds that entry
// and stays with B. The mutex is held throughout, so the line and the stored choice stay
// consistent for other methods that lock mu.
Result<LaunchProfile> Core::PrepareLaunchProfile(std::string_view tool, const std::vector<KeyRef>& keys) {
    std::lock_guard lock(mu);
    CV_TRY_STATUS(checkTool(tool));
    std::string member = currentOf(tool);
    // A custom configuration or the vendor default is already in the tool's file.
    if (!member.empty() && !member.starts_with(kKeyProfilePrefix)) return LaunchProfile{.ID = member};
    if (keys.empty()) {
        return base::fail("请先创建密钥：当前账户还没有 API 密钥，请到 Corvalet 用户面板创建后重试");
    }
    const KeyRef* chosen = nullptr;
    if (!member.empty()) {
        // The prefix is certain to be there, because a non-empty member without it has already
        // returned above.
        std::string_view id = std::string_view(member).substr(kKeyProfilePrefix.size());
        auto it = std::find_if(keys.begin(), keys.end(), [&](const KeyRef& k) { return k.ID == id; });
        // A stored choice is never swapped for another key. A key that is gone or disabled ends
        // the launch, and this is tested before the key text so that the user gets the matching
        // message.
        if (it == keys.end() || !it->Active) return base::fail("所选密钥已删除或停用，请在客户端重新选择");
        if (!usableLaunchKey(*it)) return base::fail("已有 API 密钥，但无法读取完整密钥，请检查网络并刷新密钥后重试");
        chosen = &*it;
    } else {
        // The first usable key wins, so the order of the caller's list decides the default.
        auto it = std::find_if(keys.begin(), keys.end(), usableLaunchKey);
        if (it == keys.end()) {
            // Separates two causes: some key is enabled but its text can't be used, or no key is
            // enabled at all.
            bool anyActive = std::any_of(keys.begin(), keys.end(), [](const KeyRef& k) { return k.Active; });
            if (anyActive) return base::fail("已有 API 密钥，但无法读取完整密钥，请检查网络并刷新密钥后重试");
            return base::fail("当前没有启用的 API 密钥，请到 Corvalet 用户面板启用或创建密钥后重试");
        }
        chosen = &*it;
    }

    // Re-applied on every launch, so a drifted file or a changed line is brought up to date; an
    // unchanged one is left alone, and the page hears only of what changed (the key list fetched
    // for this launch may have).
    bool changed = true;
    // The tool's file is written before the state, so a failure here leaves the stored choice as
    // it was.
    if (auto applied = Takeover->ApplyKey(tool, ActiveEndpoint(), chosen->Key, &changed); !applied) {
        return base::fail(base::errorf("写入工具配置失败，已取消启动：%w", {applied.error()}));
    }
    LaunchProfile out{
        .ID = std::string(kKeyProfilePrefix) + chosen->ID, .Key = chosen->Key, .AutoSelected = member.empty()};
    if (out.AutoSelected) {
        // Only an automatic pick needs saving; any other key came from this same entry.
        auto saved = updateState([&](State& s) {
            s.Current[std::string(tool)] = out.ID;
            return Status{};
        });
        if (!saved) {
            // Without this the tool would stay on a key that the state doesn't record. If putting
            // it back fails too, the message carries both errors.
            if (auto restored = Takeover->Restore(tool); !restored) {
                return base::fail(base::errorf("保存默认密钥失败：%w；恢复配置失败，请检查配置：%v",
                                               {saved.error(), restored.error().text()}));
            }
            return base::fail(base::errorf("保存默认密钥失败，已取消启动：%w", {saved.error()}));
        }
    }
    // A newly stored choice is announced even when the tool's file already had the right content.
    if (changed || out.AutoSelected) {
        emitProfilesLocked();
    } else {
        emitProfilesIfChangedLocked();
    }
    return out;
}

// An unknown tool and a tool with no stored folder both give an empty string.
std::string Core::WorkingDir(std::string_view tool) {
    std::string out;
    viewState([&](const State& s) {
        if (auto it = s.WorkingDirs.find(std::string(tool)); it != s.WorkingDirs.end()) out = it->second;
    });
    return out;
}

// An empty folder is stored as an empty entry, which WorkingDir reports just like a missing one.
Status Core::SetWorkingDir(std::string_view tool, std::string_view folder) {
    CV_TRY_STATUS(checkTool(tool));
    return updateState([&](State& s) {
        s.WorkingDirs[std::string(tool)] = std::string(folder);
        return Status{};
    });
}

bool Core::SkipLaunchHint() {
    bool skip = false;
    viewState([&](const State& s) { skip = s.SkipLaunchHint; });
    return skip;
}

Status Core::SetSkipLaunchHint(bool skip) {
    return updateState([&](State& s) {
        s.SkipLaunchHint = skip;
        return Status{};
    });
}

std::set<std::int64_t> Core::ReadAnnouncements() {
    std::set<std::int64_t> out;
    viewState([&](const State& s) { out.insert(s.ReadAnnouncements.begin(), s.ReadAnnouncements.end()); });
    return out;
}

// Merges the new ids with the stored ones; the set removes duplicates and leaves them in ascending
// order.
Status Core::MarkAnnouncementsRead(const std::vector<std::int64_t>& ids) {
    constexpr std::size_t kMaxRead = 500;
    return updateState([&](State& s) {
        std::set<std::int64_t> all(s.ReadAnnouncements.begin(), s.ReadAnnouncements.end());
        all.insert(ids.begin(), ids.end());
        std::vector<std::int64_t> sorted(all.begin(), all.end());
        // Drops the smallest ids first: 498 stored ids and 5 new ones make 503, so the 3 lowest go
        // and 500 remain.
        if (sorted.size() > kMaxRead) sorted.erase(sorted.begin(), sorted.end() - kMaxRead);
        s.ReadAnnouncements = std::move(sorted);
        return Status{};
    });
}

// Handles each tool on its own, so one failure doesn't keep the other from being restored. Errors
// are collected and returned together, one per line.
Status Core::RestoreAll() {
    std::lock_guard lock(mu);
    std::vector<std::string> errors;
    for (std::string_view tool : {"claude-code", "codex"}) {
        if (auto restored = Takeover->Restore(tool); !restored) {
            errors.push_back(base::format("%s：%w", {tool, restored.error()}));
            // The stored choice is kept when the restore failed, as the tool may still be running
            // on it.
            continue;
        }
        // restoreConfigs may run this without a store; the files are then put back and no choice
        // is erased.
        if (!StateStore) continue;
        bool has = false;
        StateStore->view([&](const State& s) { has = s.Current.contains(std::string(tool)); });
        // Avoids rewriting the state file when there is no choice to erase.
        if (!has) continue;
        auto saved = StateStore->update([&](State& s) {
            s.Current.erase(std::string(tool));
            return Status{};
        });
        if (!saved) errors.push_back(base::format("%s：保存本地状态失败：%w", {tool, saved.error()}));
    }
    if (auto cleared = Takeover->ClearEnv(); !cleared) {
        errors.push_back(base::format("清除环境变量 %s 失败：%w", {toolcfg::kEnvKeyName, cleared.error()}));
    }
    if (StateStore) emitProfilesLocked();
    if (errors.empty()) return {};
    std::string joined;
    for (auto& e : errors) {
        if (!joined.empty()) joined += "\n";
        joined += e;
    }
    return base::fail(std::move(joined));
}

}  // namespace corvalet::appcore
