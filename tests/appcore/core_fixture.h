#pragma once
// A Core over real files in a temporary folder: the real takeover manager with the tools' folders
// and the home folder pointed into the temporary folder, the environment held in memory, a state
// store on disk, three test lines, a key source the test controls and a recorder of events.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "appcore/core.h"
#include "support/temp_dir.h"
#include "toolcfg/env.h"
#include "toolcfg/manager.h"

namespace corvalet::appcore::testsupport {

namespace fs = std::filesystem;

inline const std::string kL1 = "https://l1.test";
inline const std::string kL2 = "https://l2.test";
inline const std::string kL3 = "https://l3.test";

// Every file of a folder tree with its bytes, for "nothing changed" checks.
inline std::map<std::string, std::string> snapshotTree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = corvalet::testing::readFile(e.path());
    }
    return out;
}

inline void setEnvVar(const char* name, const fs::path& value) {
#ifdef _WIN32
    ::_putenv_s(name, value.string().c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// Pointing a folder link nowhere makes every write below it fail, even for root.
inline constexpr bool kHaveFolderLinks =
#ifdef _WIN32
    false;
#else
    true;
#endif

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        home = tmp / "home";
        dataDir = tmp / "data";
        claudeDir = tmp / "claude";
        codexDir = tmp / "codex";
        fs::create_directories(home);
        setEnvVar("HOME", home);
        setEnvVar("XDG_CONFIG_HOME", tmp / "xdg");
        setEnvVar("CLAUDE_CONFIG_DIR", claudeDir);
        setEnvVar("CODEX_HOME", codexDir);
        auto m = toolcfg::NewManager(dataDir);
        ASSERT_TRUE(m) << m.error().text();
        manager = std::shared_ptr<toolcfg::Manager>(std::move(*m));
        env = std::make_shared<toolcfg::MemEnv>();
        manager->Env = env;
        openCore();
    }

    // (Re)opens the store from disk and builds a fresh Core on it.
    void openCore(fs::path statePath = {}) {
        if (statePath.empty()) statePath = dataDir / "state.json";
        auto st = OpenStore(statePath);
        ASSERT_TRUE(st) << st.error().text();
        store = *st;
        core = std::make_unique<Core>();
        core->StateStore = store;
        core->Takeover = manager;
        core->Lines = {{kL1, "主 API"}, {kL2, "备用 API 1"}, {kL3, "备用 API 2"}};
        core->Keys = [this] {
            ++keyCalls;
            return keys;
        };
        core->Emit = [this](std::string name, nlohmann::json payload) {
            events.emplace_back(std::move(name), std::move(payload));
        };
    }

    State state() {
        State out;
        store->view([&](const State& s) { out = s; });
        return out;
    }

    std::string stateFile() {
        auto p = dataDir / "state.json";
        return fs::exists(p) ? corvalet::testing::readFile(p) : std::string("<none>");
    }

    fs::path claudeFile() const { return claudeDir / "settings.json"; }
    fs::path codexFile() const { return codexDir / "config.toml"; }

    std::string readOr(const fs::path& p, std::string none = "<none>") const {
        return fs::exists(p) ? corvalet::testing::readFile(p) : none;
    }

    nlohmann::json claudeJSON() const { return nlohmann::json::parse(corvalet::testing::readFile(claudeFile())); }

    int countEvents(std::string_view name) const {
        int n = 0;
        for (auto& e : events) n += e.first == name;
        return n;
    }

    corvalet::testing::TempDir tmp;
    fs::path home, dataDir, claudeDir, codexDir;
    std::shared_ptr<toolcfg::Manager> manager;
    std::shared_ptr<toolcfg::MemEnv> env;
    std::shared_ptr<Store> store;
    std::unique_ptr<Core> core;
    std::vector<KeyRef> keys;
    int keyCalls = 0;
    std::vector<std::pair<std::string, nlohmann::json>> events;
};

}  // namespace corvalet::appcore::testsupport
