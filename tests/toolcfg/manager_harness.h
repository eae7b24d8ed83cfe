#pragma once
// A takeover manager on real files in a temporary home and data folder, with every replaceable
// step wired to switches that make it fail on demand.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "support/temp_dir.h"
#include "toolcfg/atomic.h"
#include "toolcfg/manager.h"

namespace corvalet::toolcfg::testing {

namespace fs = std::filesystem;

// A MemEnv whose operations can be made to fail.
class FlakyEnv : public MemEnv {
public:
    bool failSet = false;
    bool failUnset = false;
    base::Status Set(std::string_view name, std::string_view value) override {
        if (failSet) return base::fail("拒绝写入（测试）");
        return MemEnv::Set(name, value);
    }
    base::Status Unset(std::string_view name) override {
        if (failUnset) return base::fail("拒绝删除（测试）");
        return MemEnv::Unset(name);
    }
};

// Everything a takeover may change, to compare before and after an operation.
struct Snapshot {
    std::optional<std::string> claude, codex, manifest;
    std::map<std::string, std::string, std::less<>> vars;
    std::map<std::string, std::string> backups;  // relative path -> bytes
    bool operator==(const Snapshot&) const = default;
};

class Harness {
public:
    Harness() {
        m.Home = tmp / "home";
        m.DataDir = tmp / "data";
        m.Env = env;
        m.Now = [this] { return clock; };
        m.WriteFile = [this](const fs::path& p, std::string_view b) -> base::Status {
            ++writes;
            bool isBackup = p.parent_path().parent_path().filename() == "backups";
            if (isBackup && failBackup) return base::fail("备份写入失败（测试）");
            if (!isBackup && failToolWrite > 0 && --failToolWrite == 0) return base::fail("写入失败（测试）");
            if (!isBackup && failToolWriteFrom >= 0 && writes > failToolWriteFrom)
                return base::fail("写入失败（测试）");
            return write(p, b);
        };
        m.RemoveFile = [this](const fs::path& p) -> base::Status {
            if (failRemove) return base::fail("删除失败（测试）");
            return removeFileIfExists(p);
        };
        m.SaveManifest = [this](const fs::path& p, std::string_view b) -> base::Status {
            ++saves;
            if (failSave) return base::fail("磁盘已满（测试）");
            if (failSaveNth > 0 && --failSaveNth == 0) return base::fail("磁盘已满（测试）");
            return write(p, b);
        };
    }

    // The production write, or the same without flushing to the disk where durability is not
    // what a test is about.
    base::Status write(const fs::path& p, std::string_view b) {
        if (durable) return writeFileAtomic(p, b);
        base::AtomicWriteOptions opts;
        opts.tempPrefix = ".corvalet-tmp-";
        std::error_code ec;
        if (auto st = fs::status(p, ec); !ec && fs::exists(st)) opts.mode = st.permissions() & fs::perms::all;
        return base::writeFileAtomic(p, b, opts);
    }

    fs::path claudePath() const { return tmp / "home" / ".claude" / "settings.json"; }
    fs::path codexPath() const { return tmp / "home" / ".codex" / "config.toml"; }
    fs::path pathOf(std::string_view tool) const { return tool == "codex" ? codexPath() : claudePath(); }
    fs::path manifestPath() const { return tmp / "data" / "takeover.json"; }

    static std::optional<std::string> read(const fs::path& p) {
        auto r = readFileIfExists(p);
        return r ? *r : std::nullopt;
    }

    Snapshot snapshot() const {
        Snapshot s;
        s.claude = read(claudePath());
        s.codex = read(codexPath());
        s.manifest = read(manifestPath());
        s.vars = env->Vars;
        fs::path root = tmp / "data" / "backups";
        std::error_code ec;
        if (fs::exists(root, ec)) {
            for (auto& e : fs::recursive_directory_iterator(root)) {
                if (e.is_regular_file()) s.backups[fs::relative(e.path(), root).string()] = *read(e.path());
            }
        }
        return s;
    }

    std::vector<fs::path> strayTemps() const {
        std::vector<fs::path> out;
        for (auto& e : fs::recursive_directory_iterator(tmp.path())) {
            if (e.path().filename().string().starts_with(".corvalet-tmp-")) out.push_back(e.path());
        }
        return out;
    }

    void disarm() {
        failBackup = failSave = failRemove = false;
        failToolWrite = 0;
        failSaveNth = 0;
        failToolWriteFrom = -1;
        env->failSet = env->failUnset = false;
    }

    corvalet::testing::TempDir tmp;
    std::shared_ptr<FlakyEnv> env = std::make_shared<FlakyEnv>();
    Manager m;
    std::chrono::system_clock::time_point clock =
        std::chrono::system_clock::from_time_t(1741944615);  // 2025-03-14 09:30:15 UTC
    int writes = 0, saves = 0;
    bool durable = true;
    bool failBackup = false, failSave = false, failRemove = false;
    int failSaveNth = 0;         // the n-th manifest save (counted from arming) fails
    int failToolWrite = 0;       // the n-th tool-file write (counted from arming) fails
    int failToolWriteFrom = -1;  // every write after this many writes fails
};

}  // namespace corvalet::toolcfg::testing
