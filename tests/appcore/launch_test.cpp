// Launch preparation, the small per-user settings and putting every tool back.
#include <gtest/gtest.h>

#include "core_fixture.h"

namespace corvalet::appcore {
namespace {
using namespace testsupport;
using corvalet::testing::readFile;
using corvalet::testing::writeFile;

// Tests the step before a tool is started, the small settings kept in the state, and the way back
// to the user's own files. PrepareLaunchProfile gets the tool and the account's keys: a profile
// that is not a key comes back as it is, a recorded key is looked up and applied again, and
// without a record the first usable key is applied and saved. A refusal or a failed step cancels
// the launch and leaves no half-made takeover. RestoreAll works from the manager's records, and
// only the tools it could put back lose their recorded choice.
class Launch : public CoreFixture {};

// Shared by the rows where an enabled key exists but its text is empty or unusable.
constexpr const char* kUnreadable = "已有 API 密钥，但无法读取完整密钥，请检查网络并刷新密钥后重试";

// A usable key is enabled, has an ID, starts with "cv-" and goes on after it, and holds no blank,
// tab, line break or NUL; asterisks are accepted. The NUL row gives its length, 7, because the
// literal would otherwise end at the NUL and leave "cv-a", which is usable.
TEST(UsableLaunchKey, Table) {
    struct Case {
        KeyRef key;
        bool usable;
    } cases[] = {
        {{"k", "", "cv-abcdef", true}, true},   {{"k", "", "cv-a", true}, true},
        {{"k", "", "cv-", true}, false},  // not longer than 3 bytes
        {{"k", "", "cv-abcdef", false}, false}, {{"", "", "cv-abcdef", true}, false},
        {{"k", "", "sk-abcdef", true}, false},  {{"k", "", "cv-abc\n", true}, false},
        {{"k", "", "cv-abc\r", true}, false},   {{"k", "", "cv-a bc", true}, false},
        {{"k", "", "cv-a\tbc", true}, false},   {{"k", "", std::string("cv-a\0bc", 7), true}, false},
        {{"k", "", "cv-abc****", true}, true},  {{"k", "", "", true}, false},
    };
    for (auto& c : cases) EXPECT_EQ(usableLaunchKey(c.key), c.usable) << c.key.Key;
}

TEST_F(Launch, CustomOrOfficialProfileIsReturnedUntouchedEvenWithoutKeys) {
    ASSERT_TRUE(core->SwitchProfile("codex", "official"));
    events.clear();
    std::string before = stateFile();
    // The key list is empty on purpose: a profile that does not depend on a key must not be
    // refused for the lack of one.
    auto p = core->PrepareLaunchProfile("codex", {});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->ID, "official");
    EXPECT_EQ(p->Key, "");
    EXPECT_FALSE(p->AutoSelected);
    // No takeover took place, so the launch must not create a file the user never had.
    EXPECT_FALSE(fs::exists(codexFile()));
    EXPECT_EQ(stateFile(), before);
    EXPECT_TRUE(events.empty());
}

TEST_F(Launch, FirstLaunchChoosesTheFirstUsableKeyAndRecordsIt) {
    // A line other than the default shows that the launch writes the active line into the file.
    ASSERT_TRUE(core->SetEndpointPreference(kL2));
    events.clear();
    // The first key has a good text but is disabled, so the choice has to pass over it and take
    // the second.
    std::vector<KeyRef> site = {{"off", "", "cv-offkey", false}, {"on", "", "cv-onkey", true}};
    auto p = core->PrepareLaunchProfile("claude-code", site);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->ID, "key:on");
    EXPECT_EQ(p->Key, "cv-onkey");
    EXPECT_TRUE(p->AutoSelected);
    EXPECT_EQ(claudeJSON()["env"]["ANTHROPIC_AUTH_TOKEN"], "cv-onkey");
    EXPECT_EQ(claudeJSON()["env"]["ANTHROPIC_BASE_URL"], kL2);
    EXPECT_EQ(state().Current.at("claude-code"), "key:on");
    EXPECT_EQ(countEvents("profiles-updated"), 1);

    // The next launch re-applies the recorded key and brings a drifted file back.
    auto j = claudeJSON();
    // Stands for a change made to the file outside the client.
    j["env"]["ANTHROPIC_BASE_URL"] = "https://drifted.test";
    writeFile(claudeFile(), j.dump());
    auto again = core->PrepareLaunchProfile("claude-code", site);
    ASSERT_TRUE(again);
    // True only for the launch that made the choice; from then on the key comes from the record.
    EXPECT_FALSE(again->AutoSelected);
    EXPECT_EQ(again->ID, "key:on");
    EXPECT_EQ(claudeJSON()["env"]["ANTHROPIC_BASE_URL"], kL2);
    // The events were not cleared in between, so this counts both launches: the file was written
    // again and the page told again.
    EXPECT_EQ(countEvents("profiles-updated"), 2);
}

// A launch whose profile is already in force leaves the tool file, takeover.json and the state
// alone and tells the page nothing; a changed key list is still told.
TEST_F(Launch, UnchangedLaunchTouchesNothingAndSendsNoEvent) {
    std::vector<KeyRef> site = {{"on", "", "cv-onkey", true}};
    // The fixture's list and the argument hold the same keys, so the second launch brings no news
    // about them.
    keys = site;
    ASSERT_TRUE(core->PrepareLaunchProfile("claude-code", site));
    // Moving the times back an hour makes even a rewrite with identical bytes visible, however
    // coarse the clock of the file system is.
    const auto old = fs::last_write_time(claudeFile()) - std::chrono::hours(1);
    fs::last_write_time(claudeFile(), old);
    fs::last_write_time(dataDir / "takeover.json", old);
    const auto before = snapshotTree(tmp.path());
    events.clear();

    auto again = core->PrepareLaunchProfile("claude-code", site);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->Key, "cv-onkey");
    EXPECT_EQ(fs::last_write_time(claudeFile()), old);
    EXPECT_EQ(fs::last_write_time(dataDir / "takeover.json"), old);
    // The times above catch rewrites of the two files, and the tree catches changed content and
    // files that were added or removed.
    EXPECT_EQ(snapshotTree(tmp.path()), before);
    EXPECT_TRUE(events.empty());

    // The site's list now has a second key: the page hears of it, the file still is not written.
    keys.push_back({"two", "", "cv-twokey", true});
    ASSERT_TRUE(core->PrepareLaunchProfile("claude-code", keys));
    EXPECT_EQ(countEvents("profiles-updated"), 1);
    // A changed key list concerns the page only. The recorded key is the same, so the file keeps
    // its old time.
    EXPECT_EQ(fs::last_write_time(claudeFile()), old);
}

// A recorded key that cannot be used is never replaced silently: in the last row b would be
// usable, but the choice is a, so the launch is refused.
TEST_F(Launch, RefusalsChangeNothing) {
    struct Case {
        std::string current;  // empty: no choice yet
        std::vector<KeyRef> keys;
        std::string message;
    } cases[] = {
        {"", {}, "请先创建密钥：当前账户还没有 API 密钥，请到 Corvalet 用户面板创建后重试"},
        {"key:a", {}, "请先创建密钥：当前账户还没有 API 密钥，请到 Corvalet 用户面板创建后重试"},
        {"", {{"a", "", "", true}, {"b", "", "cv-ab\n", true}}, kUnreadable},
        {"", {{"a", "", "cv-aaaa", false}}, "当前没有启用的 API 密钥，请到 Corvalet 用户面板启用或创建密钥后重试"},
        {"key:gone", {{"a", "", "cv-aaaa", true}}, "所选密钥已删除或停用，请在客户端重新选择"},
        {"key:a", {{"a", "", "cv-aaaa", false}}, "所选密钥已删除或停用，请在客户端重新选择"},
        {"key:a", {{"a", "", "", true}, {"b", "", "cv-bbbb", true}}, kUnreadable},
    };
    for (auto& c : cases) {
        // The choice is written straight into the store, since SwitchToKey would also write the
        // tool's file. Each row sets or erases it, so no row depends on the one before.
        ASSERT_TRUE(store->update([&](State& s) {
            if (c.current.empty())
                s.Current.erase("codex");
            else
                s.Current["codex"] = c.current;
            return base::Status{};
        }));
        // Copied after the update above, so that only what the launch itself does is compared.
        std::string before = stateFile();
        auto p = core->PrepareLaunchProfile("codex", c.keys);
        ASSERT_FALSE(p) << c.message;
        EXPECT_EQ(p.error().text(), c.message);
        EXPECT_EQ(stateFile(), before);
        EXPECT_FALSE(fs::exists(codexFile()));
        EXPECT_TRUE(env->Vars.empty());
    }
    // Checked once after the loop and so covers all seven refusals.
    EXPECT_TRUE(events.empty());
    auto bad = core->PrepareLaunchProfile("gemini", {{"a", "", "cv-aaaa", true}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "暂只支持 Claude Code 和 Codex");
}

TEST_F(Launch, ManagerFailureCancelsTheLaunch) {
    // An array is valid JSON but not an object, so there is no place in it for the env members.
    writeFile(claudeFile(), "[1, 2, 3]");
    auto p = core->PrepareLaunchProfile("claude-code", {{"a", "", "cv-aaaa", true}});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text().starts_with("写入工具配置失败，已取消启动：")) << p.error().text();
    // The size check makes sure that the cause follows the general text and that the message does
    // not end at the colon.
    EXPECT_GT(p.error().text().size(), std::string("写入工具配置失败，已取消启动：").size());
    EXPECT_EQ(readFile(claudeFile()), "[1, 2, 3]");
    EXPECT_TRUE(state().Current.empty());
}

TEST_F(Launch, UnsavedAutomaticChoiceIsUndone) {
    if (!kHaveFolderLinks) GTEST_SKIP() << "needs folder links";
    fs::create_directories(tmp / "state-real");
    // The target folder is never created. Opening the core works all the same, and only saving the
    // state fails.
    fs::create_directory_symlink(tmp / "nowhere", tmp / "state-link");
    openCore(tmp / "state-link/state.json");
    writeFile(codexFile(), "model = \"mine\"\n");

    auto p = core->PrepareLaunchProfile("codex", {{"a", "", "cv-aaaa", true}});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text().starts_with("保存默认密钥失败，已取消启动：")) << p.error().text();
    // A key that could not be recorded must not stay in force: the file has its old content, the
    // manager holds no takeover and the variable is gone.
    EXPECT_EQ(readFile(codexFile()), "model = \"mine\"\n");
    EXPECT_FALSE(manager->Active("codex").has_value());
    EXPECT_FALSE(env->Vars.contains("CORVALET_API_KEY"));
    EXPECT_TRUE(events.empty());
}

TEST_F(Launch, WorkingFoldersAreStoredAsGiven) {
    EXPECT_EQ(core->WorkingDir("codex"), "");
    ASSERT_TRUE(core->SetWorkingDir("codex", "/work/项目 a"));
    ASSERT_TRUE(core->SetWorkingDir("claude-code", ""));
    EXPECT_EQ(core->WorkingDir("codex"), "/work/项目 a");
    State s = state();
    // at() throws if the entry is missing, so this shows that the empty folder was stored.
    // WorkingDir cannot tell the two apart, as it gives an empty string for both.
    EXPECT_EQ(s.WorkingDirs.at("claude-code"), "");
    auto bad = core->SetWorkingDir("vim", "/x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "暂只支持 Claude Code 和 Codex");
    // Reading for an unknown tool gives an empty string, while setting is an error.
    EXPECT_EQ(core->WorkingDir("vim"), "");
    EXPECT_NE(stateFile().find("\"working_dirs\""), std::string::npos);
}

TEST_F(Launch, LaunchHintFlag) {
    EXPECT_FALSE(core->SkipLaunchHint());
    ASSERT_TRUE(core->SetSkipLaunchHint(true));
    EXPECT_TRUE(core->SkipLaunchHint());
    EXPECT_NE(stateFile().find("\"skip_launch_hint\": true"), std::string::npos);
    ASSERT_TRUE(core->SetSkipLaunchHint(false));
    // False is the default and is left out of the file, not written as false.
    EXPECT_EQ(stateFile().find("skip_launch_hint"), std::string::npos);
}

TEST_F(Launch, ReadAnnouncementsKeepTheLargestFiveHundredAscending) {
    // Repeats and order of the input do not matter: 5, 3, 5, 3, 9 is stored as 3, 5, 9.
    ASSERT_TRUE(core->MarkAnnouncementsRead({5, 3, 5, 3, 9}));
    EXPECT_EQ(core->ReadAnnouncements(), (std::set<std::int64_t>{3, 5, 9}));
    EXPECT_EQ(state().ReadAnnouncements, (std::vector<std::int64_t>{3, 5, 9}));

    std::vector<std::int64_t> many;
    // These 600 numbers join the stored 3, 5 and 9, which makes 603. The 103 smallest are dropped,
    // so 1100 to 1599 remain and the three early ones are gone.
    for (std::int64_t i = 1000; i < 1600; ++i) many.push_back(i);
    ASSERT_TRUE(core->MarkAnnouncementsRead(many));
    auto list = state().ReadAnnouncements;
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list.front(), 1100);
    EXPECT_EQ(list.back(), 1599);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

class RestoreAllTest : public CoreFixture {};

TEST_F(RestoreAllTest, PutsEveryToolBackAndForgetsTheChoices) {
    writeFile(claudeFile(), "{\n  \"theme\": \"dark\"\n}\n");
    auto id = core->AddCustom("codex", "c", {{"~/.codex/config.toml", "a = 1\n"}}, "");
    ASSERT_TRUE(id);
    // The two tools are taken over in different ways, one with a key and one with a custom
    // configuration, and both have to be undone.
    ASSERT_TRUE(core->SwitchToKey("claude-code", "k", "", "cv-k"));
    ASSERT_TRUE(core->SwitchProfile("codex", *id));
    ASSERT_TRUE(core->SetWorkingDir("codex", "/w"));
    // Set by hand, to show that the variable is cleared even when it holds a value the switches
    // did not write.
    env->Vars["CORVALET_API_KEY"] = "left over";
    events.clear();

    ASSERT_TRUE(core->RestoreAll());
    EXPECT_EQ(readFile(claudeFile()), "{\n  \"theme\": \"dark\"\n}\n");
    // This file did not exist before the takeover, so putting it back means deleting it.
    EXPECT_FALSE(fs::exists(codexFile()));
    EXPECT_TRUE(state().Current.empty());
    // Working folders are the user's own setting and not part of a takeover.
    EXPECT_EQ(state().WorkingDirs.at("codex"), "/w");
    EXPECT_EQ(state().Custom->size(), 1u);  // configurations outlive a restore
    EXPECT_TRUE(env->Vars.empty());
    ASSERT_EQ(countEvents("profiles-updated"), 1);
    // The page gets an empty object, not null or a missing member.
    EXPECT_EQ(events.back().second["current"], nlohmann::json::object());
}

TEST_F(RestoreAllTest, GoesOnAfterAFailureAndReportsItByTool) {
    writeFile(claudeFile(), "{\"theme\": \"dark\"}");
    writeFile(codexFile(), "model = \"m\"\n");
    ASSERT_TRUE(core->SwitchToKey("claude-code", "k", "", "cv-k"));
    ASSERT_TRUE(core->SwitchToKey("codex", "k", "", "cv-k"));
    // Without its backup Claude Code cannot be put back.
    auto rec = manager->Active("claude-code");
    ASSERT_TRUE(rec && !rec->Backup.empty());
    fs::remove(rec->Backup);
    events.clear();

    auto res = core->RestoreAll();
    ASSERT_FALSE(res);
    // The failure is named by tool. Only one tool failed, so the text must be a single line.
    EXPECT_TRUE(res.error().text().starts_with("claude-code：")) << res.error().text();
    EXPECT_EQ(res.error().text().find('\n'), std::string::npos);
    EXPECT_EQ(readFile(codexFile()), "model = \"m\"\n");
    State s = state();
    // A tool that could not be put back keeps its choice, because its file still holds the key.
    // Codex was put back and loses its entry.
    EXPECT_EQ(s.Current.at("claude-code"), "key:k");
    EXPECT_FALSE(s.Current.contains("codex"));
    EXPECT_FALSE(env->Vars.contains("CORVALET_API_KEY"));
    // The page is told even though the call failed, because the choice for Codex has changed.
    EXPECT_EQ(countEvents("profiles-updated"), 1);
}

TEST_F(RestoreAllTest, WithoutAStoreRestoresAndSendsNothing) {
    writeFile(codexFile(), "model = \"m\"\n");
    ASSERT_TRUE(core->SwitchToKey("codex", "k", "", "cv-k"));
    std::string stateBefore = stateFile();
    events.clear();
    // Taken away only after the switch, so a takeover exists while RestoreAll has no state to
    // consult. The manager's own record is enough to put the file back.
    core->StateStore = nullptr;
    ASSERT_TRUE(core->RestoreAll());
    EXPECT_EQ(readFile(codexFile()), "model = \"m\"\n");
    EXPECT_TRUE(env->Vars.empty());
    // The file on disk keeps the old choice, since there is no store through which to clear it.
    EXPECT_EQ(stateFile(), stateBefore);
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace corvalet::appcore
