// Switching both tools between a service key, a custom configuration and their own files,
// through the devhost as the page does it, on real files in a private home.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto.h"
#include "blackbox_sandbox.h"

namespace corvalet::testing {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// A complete settings.json with an address and token of its own. Its layout matters, since the
// file is later compared with this text byte for byte.
const std::string kClaudeCustom =
    "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://gateway.example.test/anthropic\",\n"
    "    \"ANTHROPIC_AUTH_TOKEN\": \"company-token-1\"\n  },\n  \"model\": \"sonnet\"\n}\n";
const std::string kCodexCustom =
    "model = \"qwen3-coder\"\nmodel_provider = \"company\"\n\n[model_providers.company]\nname = \"公司网关\"\n"
    "base_url = \"https://gateway.example.test/v1\"\nenv_key = \"COMPANY_API_KEY\"\n";

// The simulator is shared by the suite, while each test gets a fresh Sandbox. Unlike SimSuite,
// nothing clears faults between tests, so a test that sets any must remove them itself.
class BlackboxProfiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new SimProcess(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    static const SimProcess& sim() { return *sim_; }
    static bool isLine(const std::string& url) {
        return std::find(sim().lines().begin(), sim().lines().end(), url) != sim().lines().end();
    }

    // The one backup of the tool, which must hold the bytes the tool had before the takeover.
    std::string onlyBackup(const std::string& tool) const {
        // Backups are told apart by the folder they lie in directly: a file counts for "codex"
        // only when its parent folder has that name.
        auto files = box.backups();
        std::vector<fs::path> mine;
        for (auto& f : files) {
            if (f.parent_path().filename() == tool) mine.push_back(f);
        }
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a string. With no backup the empty string is returned, which then fails
        // the caller's comparison as well.
        EXPECT_EQ(mine.size(), 1u) << "backups of " << tool;
        return mine.empty() ? std::string() : readFile(mine.front());
    }

    // As a fixture member it outlives the devhost, which is a local of the test body, so the
    // folders are still there when the process ends.
    Sandbox box;

private:
    static inline SimProcess* sim_ = nullptr;
};

TEST_F(BlackboxProfiles, KeyThenCustomThenOfficialLeavesBothToolsAsTheyWere) {
    DevhostProcess host(box.devhost(sim()));
    // Subscribed before the first switch, so each update can be awaited after its call has already
    // returned.
    auto events = subscribedEvents(host);
    // Twenty random bytes give 40 hex digits after the prefix, 43 characters in all. A fresh key
    // makes the later searches of config.toml and the log meaningful, as no fixed text can match
    // it by chance.
    const std::string key = "cv-" + base::hexEncode(base::randomBytes(20));

    auto initial = host.call("GetProfileState");
    ASSERT_TRUE(initial.resolved()) << initial.body;
    // A tool that was never switched has no entry in "current"; "official" appears only after a
    // switch back.
    EXPECT_EQ(initial.result(), json({{"current", json::object()}, {"profiles", json::array()}}));
    // Pinned, so that the routing loop cannot move the tools to a faster line between two reads
    // of the same file on a busy machine.
    auto pinned = host.call("SetEndpointPreference", {sim().lines().front()});
    ASSERT_TRUE(pinned.resolved()) << pinned.body;

    // A service key for Claude Code: only the managed keys change, a backup holds the original.
    auto toKey = host.call("SwitchAppToKey", {"claude-code", "7001", "工作密钥", key});
    ASSERT_TRUE(toKey.resolved()) << toKey.body;
    // The whole "current" object is compared, so this also requires that Codex has no entry yet.
    EXPECT_TRUE(waitForProfiles(*events, [](const json& s) {
        return currentIs(s, {{"claude-code", "key:7001"}});
    })) << "no profiles-updated for the key switch of Claude Code";
    auto settings = json::parse(readFile(box.claudeFile()));
    EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], key);
    // Any line of the simulator is accepted here, not just the pinned one.
    EXPECT_TRUE(isLine(settings["env"]["ANTHROPIC_BASE_URL"].get<std::string>())) << settings["env"];
    EXPECT_EQ(settings["env"]["HTTPS_PROXY"], "http://127.0.0.1:7890");
    EXPECT_EQ(settings["permissions"], json::parse(kClaudeOriginal)["permissions"]);
    EXPECT_EQ(settings["hooks"], json::parse(kClaudeOriginal)["hooks"]);
    EXPECT_EQ(onlyBackup("claude-code"), kClaudeOriginal);
    // "merge" marks a takeover that edits single keys in the user's file; the custom configuration
    // below replaces the whole file and is recorded as "replace".
    EXPECT_EQ(box.takeoverRecords()["claude-code"]["mode"], "merge");
    EXPECT_EQ(box.envValue("CORVALET_API_KEY"), std::nullopt) << "Claude Code reads its key from its own file";

    // The same key for Codex: the provider goes into config.toml, the key into the user environment.
    toKey = host.call("SwitchAppToKey", {"codex", "7001", "工作密钥", key});
    ASSERT_TRUE(toKey.resolved()) << toKey.body;
    const json bothOnKey = {{"claude-code", "key:7001"}, {"codex", "key:7001"}};
    EXPECT_TRUE(waitForProfiles(*events, [&](const json& s) { return currentIs(s, bothOnKey); }))
        << "no profiles-updated for the key switch of Codex";
    std::string toml = readFile(box.codexFile());
    // The text is searched rather than parsed, because the user's comments and spacing must
    // survive too, and a TOML parser would drop them.
    EXPECT_NE(toml.find("model_provider = \"corvalet\""), std::string::npos) << toml;
    EXPECT_NE(toml.find("[model_providers.corvalet]"), std::string::npos) << toml;
    EXPECT_NE(toml.find("[mcp_servers.context7.env]"), std::string::npos) << toml;
    EXPECT_NE(toml.find("model_reasoning_effort = \"low\"  # 快一点"), std::string::npos) << toml;
    EXPECT_EQ(toml.find(key), std::string::npos) << "the key belongs in the environment, not in config.toml";
    EXPECT_EQ(box.envValue("CORVALET_API_KEY"), key);
    // The backup must hold the file from before the provider was added, comments included.
    EXPECT_EQ(onlyBackup("codex"), kCodexOriginal);
    auto state = host.call("GetProfileState");
    ASSERT_TRUE(state.resolved()) << state.body;
    EXPECT_EQ(state.result()["current"], bothOnKey);
    EXPECT_EQ(state.result()["profiles"], json::array()) << "no signed-in account, so no key to list";

    // Two custom configurations; adding one touches no tool file and sends no update.
    auto claudeAdded = host.call("AddCustomConfig", {"claude-code",
                                                     "  公司网关  ",
                                                     {{kClaudeDisplay, kClaudeCustom}},
                                                     "https://gateway.example.test/anthropic",
                                                     ""});
    ASSERT_TRUE(claudeAdded.resolved()) << claudeAdded.body;
    // A Claude Code file is handed in along with the Codex one, to show below that a configuration
    // keeps only the file of its own tool.
    auto codexAdded = host.call("AddCustomConfig", {"codex",
                                                    "本地 Qwen",
                                                    {{kCodexDisplay, kCodexCustom}, {kClaudeDisplay, "{}"}},
                                                    "https://gateway.example.test/v1",
                                                    "ignored"});
    ASSERT_TRUE(codexAdded.resolved()) << codexAdded.body;
    const std::string claudeID = claudeAdded.result(), codexID = codexAdded.result();
    // "custom:" is 7 characters, which leaves 16 for the id itself: 7 + 16 = 23.
    EXPECT_TRUE(claudeID.starts_with("custom:") && claudeID.size() == 23) << claudeID;
    EXPECT_TRUE(codexID.starts_with("custom:") && codexID.size() == 23) << codexID;
    EXPECT_NE(claudeID, codexID);
    // Compared with the text read after the key switch. This relies on the pinned line, since a
    // move to another line could rewrite the address in between.
    EXPECT_EQ(readFile(box.codexFile()), toml);
    state = host.call("GetProfileState");
    ASSERT_TRUE(state.resolved()) << state.body;
    // Profiles are listed in the order they were added, and the name has lost the spaces it was
    // entered with. The key members are present but empty for a custom configuration.
    EXPECT_EQ(
        state.result()["profiles"],
        json::parse(R"([
                {"id":")" +
                    claudeID + R"(","kind":"custom","app":"claude-code","name":"公司网关","key_id":"","key_name":"",
                 "endpoint":"","base_url":"https://gateway.example.test/anthropic"},
                {"id":")" +
                    codexID + R"(","kind":"custom","app":"codex","name":"本地 Qwen","key_id":"","key_name":"",
                 "endpoint":"","base_url":"https://gateway.example.test/v1"}])"));
    auto detail = host.call("GetCustomConfig", {codexID});
    ASSERT_TRUE(detail.resolved()) << detail.body;
    EXPECT_EQ(detail.result()["files"], json({{kCodexDisplay, kCodexCustom}})) << "only the tool's own file is kept";

    // Onto the custom configurations: the files become exactly the stored texts, the key goes.
    auto toCustom = host.call("SwitchAppProfile", {"claude-code", claudeID});
    ASSERT_TRUE(toCustom.resolved()) << toCustom.body;
    // Codex must still be on the key: switching one tool leaves the other's entry alone.
    EXPECT_TRUE(waitForProfiles(*events, [&](const json& s) {
        return currentIs(s, {{"claude-code", claudeID}, {"codex", "key:7001"}});
    })) << "no profiles-updated for the custom switch of Claude Code";
    EXPECT_EQ(readFile(box.claudeFile()), kClaudeCustom);
    EXPECT_EQ(box.takeoverRecords()["claude-code"]["mode"], "replace");
    // This takeover starts from a file the client had already changed. Backing that file up again
    // would make the later restore bring back the service key instead of the user's settings, so
    // the first backup has to stay the only one.
    EXPECT_EQ(onlyBackup("claude-code"), kClaudeOriginal) << "the backup is the user's file, not the key takeover";

    toCustom = host.call("SwitchAppProfile", {"codex", codexID});
    ASSERT_TRUE(toCustom.resolved()) << toCustom.body;
    const json bothCustom = {{"claude-code", claudeID}, {"codex", codexID}};
    EXPECT_TRUE(waitForProfiles(*events, [&](const json& s) { return currentIs(s, bothCustom); }))
        << "no profiles-updated for the custom switch of Codex";
    EXPECT_EQ(readFile(box.codexFile()), kCodexCustom);
    // Codex was the tool that took its key from the environment, so the variable goes when Codex
    // leaves the key.
    EXPECT_EQ(box.envValue("CORVALET_API_KEY"), std::nullopt) << "leaving the key takeover removes the variable";
    EXPECT_EQ(onlyBackup("codex"), kCodexOriginal);
    state = host.call("GetProfileState");
    ASSERT_TRUE(state.resolved()) << state.body;
    EXPECT_EQ(state.result()["current"], bothCustom);

    // Back to the tools' own configuration.
    for (const char* tool : {"claude-code", "codex"}) {
        // "official" is a profile id like the others; switching to it puts the backed-up files
        // back.
        auto back = host.call("SwitchAppProfile", {tool, "official"});
        ASSERT_TRUE(back.resolved()) << tool << ": " << back.body;
    }
    const json bothOfficial = {{"claude-code", "official"}, {"codex", "official"}};
    // The update after the first of the two switches still names the Codex custom configuration,
    // so it fails the check and is skipped.
    EXPECT_TRUE(waitForProfiles(*events, [&](const json& s) { return currentIs(s, bothOfficial); }))
        << "no profiles-updated for the switches back";
    box.expectFullyRestored();
    state = host.call("GetProfileState");
    ASSERT_TRUE(state.resolved()) << state.body;
    // Both tools now say "official", whereas the state before the first switch had no entries at
    // all.
    EXPECT_EQ(state.result()["current"], bothOfficial);
    EXPECT_EQ(state.result()["profiles"].size(), 2u) << "the custom configurations stay after use";
    // Searched at the very end, so the log of every switch above is covered.
    EXPECT_EQ(host.stderrText().find(key), std::string::npos) << "the key must never reach the log";
}

TEST_F(BlackboxProfiles, RefusedSwitchesChangeNothing) {
    DevhostProcess host(box.devhost(sim()));
    // A stored Codex configuration is needed so that one case can offer an id that exists but
    // belongs to the other tool.
    auto codexAdded = host.call("AddCustomConfig", {"codex", "仅 Codex", {{kCodexDisplay, kCodexCustom}}, "", ""});
    ASSERT_TRUE(codexAdded.resolved()) << codexAdded.body;
    const std::string codexID = codexAdded.result();
    const std::string key = "cv-" + base::hexEncode(base::randomBytes(20));

    struct Case {
        std::string method;
        json args;
        // The exact message expected; left empty where only its beginning can be checked.
        std::string error;
    };
    // In the arguments a nested {{path, text}} becomes a JSON object, because nlohmann reads a
    // list made up of string-led pairs that way. The "sk-" case keeps the 40 digits and changes
    // only the prefix. "[1, 2]" is valid JSON but not an object, and a text of blanks and line
    // feeds counts as empty.
    const std::vector<Case> cases = {
        {"SwitchAppToKey", {"claude-desktop", "1", "k", key}, "暂只支持 Claude Code 和 Codex"},
        {"SwitchAppToKey", {"codex", "", "k", key}, "缺少密钥编号"},
        {"SwitchAppToKey",
         {"codex", "1", "k", "sk-" + key.substr(3)},
         "拿不到这把密钥的完整内容，请刷新密钥列表后再试"},
        {"SwitchAppToKey", {"claude-code", "1", "k", ""}, "拿不到这把密钥的完整内容，请刷新密钥列表后再试"},
        {"SwitchAppProfile", {"codex", "key:1"}, "这把密钥不存在或已停用，请刷新密钥列表"},
        {"SwitchAppProfile", {"codex", "custom:0123456789abcdef"}, "找不到这个自定义配置"},
        {"SwitchAppProfile", {"claude-code", codexID}, "这个自定义配置属于 codex，不能用在 claude-code 上"},
        {"AddCustomConfig", {"claude-code", "坏的", {{kClaudeDisplay, "[1, 2]"}}, "", ""}, ""},
        {"AddCustomConfig", {"codex", "空的", {{kCodexDisplay, " \n\n "}}, "", ""}, "配置内容不能为空"},
    };
    // One devhost takes all cases in turn and the state is checked once afterwards, so a change
    // left by any of them shows up below.
    for (const auto& c : cases) {
        auto answer = host.call(c.method, c.args);
        EXPECT_EQ(answer.status, 200) << c.method << " " << c.args;
        EXPECT_FALSE(answer.resolved()) << c.method << " " << c.args;
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error(), c.error) << c.method << " " << c.args;
        } else {
            // Only the part up to the colon is fixed; what follows it is left open.
            EXPECT_TRUE(answer.error().starts_with("settings.json 不是合法的 JSON 对象：")) << answer.body;
        }
    }
    // No switch succeeded, so this checks that nothing was begun: no record, no backup, no
    // variable, no shell file.
    box.expectFullyRestored();
    auto state = host.call("GetProfileState");
    ASSERT_TRUE(state.resolved()) << state.body;
    EXPECT_EQ(state.result()["current"], json::object());
    // Just the configuration added at the start: the two refused AddCustomConfig calls stored
    // nothing.
    EXPECT_EQ(state.result()["profiles"].size(), 1u);
}

}  // namespace
}  // namespace corvalet::testing
