// Takeovers and the state file in folders whose names are not ASCII, as under a Windows profile
// such as C:\Users\张三 or C:\Users\José: every file is found, backed up, recorded, kept across a
// restart of the client and put back byte for byte.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "appcore/core.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "toolcfg/env.h"
#include "toolcfg/manager.h"

namespace corvalet::appcore {
namespace {
namespace fs = std::filesystem;
using corvalet::testing::readFile;
using corvalet::testing::writeFile;

#ifdef _WIN32
constexpr const char* kHomeVariable = "USERPROFILE";
#else
constexpr const char* kHomeVariable = "HOME";
#endif

const std::string kL1 = "https://l1.test", kL2 = "https://l2.test";
const std::string kClaudeOriginal = "{\r\n  \"model\": \"opus\",\r\n  \"env\": {\"NOTE\": \"张三 José\"}\r\n}\r\n";
const std::string kCodexOriginal = "# José 的配置\nmodel = \"o3\"\n";
const std::string kClaudeCustom = "{\"model\": \"sonnet\", \"note\": \"网关\"}\n";

struct Layout {
    std::u8string user;  // the user's folder, as a profile folder is named
    bool toolVariables;  // CLAUDE_CONFIG_DIR and CODEX_HOME name the tools' folders, else the home does
};

void PrintTo(const Layout& layout, std::ostream* out) {
    *out << std::string(layout.user.begin(), layout.user.end())
         << (layout.toolVariables ? ", tool variables" : ", home");
}

// Keeps the test's name readable: the layouts by position, not by their non-ASCII text.
std::string layoutName(const ::testing::TestParamInfo<Layout>& info) {
    return "user" + std::to_string(info.index / 2) + (info.param.toolVariables ? "_ToolVariables" : "_Home");
}

class NonAsciiFolders : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        const fs::path user = tmp.path() / fs::path(GetParam().user);
        dataDir = user / "AppData" / "Roaming" / "Corvalet";
        env.set(kHomeVariable, user);
        if (GetParam().toolVariables) {
            claudeDir = user / fs::path(u8"配置") / ".claude";
            codexDir = user / fs::path(u8"配置") / ".codex";
            env.set("CLAUDE_CONFIG_DIR", claudeDir);
            env.set("CODEX_HOME", codexDir);
        } else {
            claudeDir = user / ".claude";
            codexDir = user / ".codex";
            env.unset("CLAUDE_CONFIG_DIR");
            env.unset("CODEX_HOME");
        }
        writeFile(claudeFile(), kClaudeOriginal);
        writeFile(codexFile(), kCodexOriginal);
        ASSERT_NO_FATAL_FAILURE(start());
    }

    // What a start of the client builds: the manager from the environment, the state from disk.
    void start() {
        core.reset();
        auto m = toolcfg::NewManager(dataDir);
        ASSERT_TRUE(m) << m.error().text();
        manager = std::shared_ptr<toolcfg::Manager>(std::move(*m));
        manager->Env = userEnv;  // the user environment outlives the process
        auto store = OpenStore(dataDir / "state.json");
        ASSERT_TRUE(store) << store.error().text();
        core = std::make_unique<Core>();
        core->StateStore = *store;
        core->Takeover = manager;
        core->Lines = {{kL1, "主 API"}, {kL2, "备用 API 1"}, {"https://l3.test", "备用 API 2"}};
    }

    State state() {
        State out;
        core->StateStore->view([&](const State& s) { out = s; });
        return out;
    }

    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dataDir / "backups", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) out.push_back(it->path());
        }
        return out;
    }

    fs::path claudeFile() const { return claudeDir / "settings.json"; }
    fs::path codexFile() const { return codexDir / "config.toml"; }

    // The record's paths name the real files (they are UTF-8 text in takeover.json).
    void expectRecord(std::string_view tool, const fs::path& file, const std::string& original) {
        auto rec = manager->Active(tool);
        ASSERT_TRUE(rec) << tool;
        EXPECT_TRUE(rec->Existed) << tool;
        const std::u8string recorded(rec->File.begin(), rec->File.end());
        EXPECT_EQ(fs::path(recorded), file) << tool;
        const std::u8string backup(rec->Backup.begin(), rec->Backup.end());
        ASSERT_TRUE(fs::is_regular_file(fs::path(backup))) << rec->Backup;
        EXPECT_EQ(readFile(fs::path(backup)), original) << tool;
    }

    corvalet::testing::TempDir tmp;
    corvalet::testing::ScopedEnv env;
    fs::path dataDir, claudeDir, codexDir;
    std::shared_ptr<toolcfg::MemEnv> userEnv = std::make_shared<toolcfg::MemEnv>();
    std::shared_ptr<toolcfg::Manager> manager;
    std::unique_ptr<Core> core;
};

TEST_P(NonAsciiFolders, TakeoverAndStateSurviveARestartAndRestoreByteForByte) {
    ASSERT_EQ(*manager->ConfigPath("claude-code"), claudeFile());
    ASSERT_EQ(*manager->ConfigPath("codex"), codexFile());

    // A service key for both tools: the originals backed up where the records say.
    ASSERT_TRUE(core->SwitchToKey("claude-code", "k1", "默认", "cv-secret1"));
    ASSERT_TRUE(core->SwitchToKey("codex", "k1", "默认", "cv-secret1"));
    EXPECT_NE(readFile(claudeFile()).find("cv-secret1"), std::string::npos);
    EXPECT_NE(readFile(claudeFile()).find("张三 José"), std::string::npos) << "the user's own members stay";
    EXPECT_NE(readFile(codexFile()).find(kL1 + "/v1"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expectRecord("claude-code", claudeFile(), kClaudeOriginal));
    ASSERT_NO_FATAL_FAILURE(expectRecord("codex", codexFile(), kCodexOriginal));
    EXPECT_EQ(backups().size(), 2u);

    // Another line: both files follow.
    ASSERT_TRUE(core->SetEndpointPreference(kL2));
    EXPECT_NE(readFile(claudeFile()).find(kL2), std::string::npos);
    EXPECT_NE(readFile(codexFile()).find(kL2 + "/v1"), std::string::npos);

    // A custom configuration for Claude Code.
    auto id = core->AddCustom("claude-code", "网关", {{"~/.claude/settings.json", kClaudeCustom}}, "");
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(core->SwitchProfile("claude-code", *id));
    EXPECT_EQ(readFile(claudeFile()), kClaudeCustom);

    // A restart reads everything back from the same folders.
    const State before = state();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(state(), before);
    EXPECT_EQ(state().Current.at("claude-code"), *id);
    EXPECT_EQ(state().Current.at("codex"), "key:k1");
    EXPECT_EQ(state().PinnedEndpoint, kL2);
    ASSERT_NO_FATAL_FAILURE(expectRecord("claude-code", claudeFile(), kClaudeOriginal));
    ASSERT_NO_FATAL_FAILURE(expectRecord("codex", codexFile(), kCodexOriginal));
    EXPECT_EQ(manager->Active("claude-code")->Mode, "replace");

    // Everything back, byte for byte; the custom configuration is kept.
    auto restored = core->RestoreAll();
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(readFile(claudeFile()), kClaudeOriginal);
    EXPECT_EQ(readFile(codexFile()), kCodexOriginal);
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(manager->Active("claude-code"));
    EXPECT_FALSE(manager->Active("codex"));
    EXPECT_FALSE(userEnv->Vars.contains("CORVALET_API_KEY"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(state().Custom.has_value());
    EXPECT_EQ(state().Custom->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Users, NonAsciiFolders,
                         ::testing::Values(Layout{u8"张三", false}, Layout{u8"张三", true}, Layout{u8"José", false},
                                           Layout{u8"José", true}),
                         layoutName);

}  // namespace
}  // namespace corvalet::appcore
