/*
 * Joins the detected tools with their installed and latest versions. Check refreshes stale release
 * entries, one thread per tool, and then calls States, which runs enrich on the detected tools in
 * parallel to fill in versions, errors and state. Both caches, the cancel function and the closed
 * flag are shared under mu, which is not held while ReadVersion or Latest runs, so a slow call
 * does not block the others. Check takes checkMu before mu.
 */
#include "toolupdate/manager.h"

#include <filesystem>
#include <thread>

#include "base/path_text.h"
#include "toolrun/detect.h"
#include "toolupdate/compare.h"

namespace corvalet::toolupdate {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTools[] = {"claude-code", "codex"};
}

// The first error met is the one kept. When this method sets UpdateError, State keeps the value
// from detection, even if the latest version could be filled in.
void Manager::enrich(const base::Context& token, toolrun::ToolState& s) {
    if (!s.BinPath.empty()) {
        std::error_code ec;
        fs::path p = base::pathFromUtf8(s.BinPath);
        // Size and time are taken before the version is read. If the program is replaced during
        // the read, the entry carries the old values and the next call reads again.
        auto size = fs::file_size(p, ec);
        auto mod = ec ? fs::file_time_type{} : fs::last_write_time(p, ec);
        if (ec) {
            s.UpdateError = "无法读取工具文件，请刷新检测";
            return;
        }
        std::optional<std::string> cached;
        {
            std::lock_guard lock(mu);
            if (versions) {
                auto it = versions->find(s.Tool);
                if (it != versions->end() && it->second.path == s.BinPath && it->second.size == size &&
                    it->second.mod == mod) {
                    cached = it->second.version;
                }
            }
        }
        if (cached) {
            s.InstalledVersion = *cached;
        } else if (ReadVersion) {
            auto v = ReadVersion(token, s.Tool, s.BinPath);
            if (!v) {
                s.UpdateError = v.error().text();
            } else if (!Compare(*v, *v)) {
                s.UpdateError = "已安装版本格式无效";
            } else {
                s.InstalledVersion = *v;
                std::lock_guard lock(mu);
                if (!versions) versions.emplace();
                (*versions)[s.Tool] = VersionCache{s.BinPath, size, mod, *v};
            }
        }
    }
    std::optional<Release> rel;
    {
        std::lock_guard lock(mu);
        if (releases) {
            auto it = releases->find(s.Tool);
            if (it != releases->end()) rel = it->second;
        }
    }
    if (!rel) return;
    if (!rel->error.empty()) {
        if (s.UpdateError.empty()) s.UpdateError = rel->error;
        return;
    }
    s.LatestVersion = rel->version;
    if (s.InstalledVersion.empty() || !s.UpdateError.empty()) return;
    auto c = Compare(s.InstalledVersion, s.LatestVersion);
    if (!c) {
        s.UpdateError = "无法比较版本";
        return;
    }
    s.State = *c < 0 ? "updatable" : "up_to_date";
}

std::vector<toolrun::ToolState> Manager::States(const base::Context& token) {
    auto list = toolrun::States(Env ? Env() : toolrun::Env{});
    std::vector<std::thread> tasks;
    // Each thread writes to its own element through a reference, so the list must not change size
    // before the joins.
    for (auto& s : list) tasks.emplace_back([this, &token, &s] { enrich(token, s); });
    for (auto& t : tasks) t.join();
    return list;
}

std::vector<toolrun::ToolState> Manager::Check(const base::Context& token, bool force) {
    // A second caller waits here, then finds the entries the first one stored and, without force,
    // asks nothing while they are fresh.
    std::lock_guard checkLock(checkMu);
    base::Context check = base::Context::background();
    bool offline;
    {
        // Testing closed and storing cancel under one lock means Close either comes first and
        // keeps this check offline, or finds a function to call.
        std::lock_guard lock(mu);
        offline = closed;
        if (!offline) {
            check = base::Context::withTimeout(token, CheckLimit);
            cancel = [check] { check.cancel(); };
        }
    }
    if (offline) return States(token);
    std::vector<std::string> asked;
    std::map<std::string, bool> answered;
    std::vector<std::thread> tasks;
    std::mutex answeredMu;
    for (const char* tool : kTools) {
        bool needed = force;
        {
            std::lock_guard lock(mu);
            auto t = now();
            if (!releases || !releases->contains(tool)) {
                needed = true;
            } else {
                const Release& r = releases->at(tool);
                auto age = t - r.at;
                // A good answer 599 seconds old is reused and one of 600 is asked for again; after
                // a failure the limit is 30.
                auto fresh = r.error.empty() ? std::chrono::seconds(600) : std::chrono::seconds(30);
                // A negative age means the clock was set back; without this test the entry would
                // count as fresh until the clock caught up.
                if (age < Clock::duration::zero() || age >= fresh) needed = true;
            }
        }
        if (!needed) continue;
        asked.push_back(tool);
        tasks.emplace_back([this, tool, &check, &answered, &answeredMu] {
            Release r{.at = now()};
            if (!Latest) {
                r.error = "版本检查尚未初始化";
            } else if (auto v = Latest(check, tool); !v) {
                r.error = "无法检查最新版本，请检查网络或登录后重试";
            } else if (!Compare(*v, *v)) {
                r.error = "服务器版本信息无效";
            } else {
                r.version = *v;
            }
            // An answer that arrives after the timeout or Close is dropped, and the tool stays out
            // of answered.
            if (check.done()) return;
            std::lock_guard lock(mu);
            if (!releases) releases.emplace();
            (*releases)[tool] = r;
            std::lock_guard a(answeredMu);
            answered[tool] = true;
        });
    }
    for (auto& t : tasks) t.join();
    if (check.done()) {
        std::lock_guard lock(mu);
        if (!closed) {
            for (const auto& tool : asked) {
                // A tool without an answer gets an error entry stamped now, so an unforced check
                // in the next 30 seconds does not ask again.
                if (answered.contains(tool)) continue;
                if (!releases) releases.emplace();
                (*releases)[tool] = Release{.error = "版本检查已取消或超时，请重新检查", .at = now()};
            }
        }
    }
    // States must run before the cancel below, because it hands this context to ReadVersion.
    auto out = States(check);
    check.cancel();
    std::lock_guard lock(mu);
    cancel = nullptr;
    return out;
}

void Manager::Invalidate(const std::string& tool) {
    std::lock_guard lock(mu);
    // Only the installed version is forgotten; the latest release stays cached.
    if (versions) versions->erase(tool);
}

void Manager::Close() {
    std::lock_guard lock(mu);
    closed = true;
    // This signals a running check without waiting for it to end; cancel is empty when no check
    // runs.
    if (cancel) cancel();
}

}  // namespace corvalet::toolupdate
