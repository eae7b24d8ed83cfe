// Profiles and switching over real tool files.
#include <gtest/gtest.h>

#include "core_fixture.h"

namespace corvalet::appcore {
namespace {
using namespace testsupport;
using corvalet::testing::readFile;
using corvalet::testing::writeFile;

class Profiles : public CoreFixture {};

// The wording belongs to the contract: SwitchToKeyRefusals compares the returned error text with
// this one exactly, for an unsupported tool as well as for a name in the wrong case.
constexpr const char* kBadTool = "暂只支持 Claude Code 和 Codex";
// Two routes end in this message: SwitchToKey when neither the key source nor the caller gives a
// usable text, and SwitchProfile when the key is listed with an empty text.
constexpr const char* kNoFullKey = "拿不到这把密钥的完整内容，请刷新密钥列表后再试";

// The order of the list is checked too: the enabled key comes first and the custom configuration
// after it. Of the two keys, k2 is disabled and left out, so two entries remain.
TEST_F(Profiles, StateListsEnabledKeysWithActiveLineThenCustomConfigurations) {
    keys = {{"k1", "主力", "cv-aaaaaaaa", true}, {"k2", "停用的", "cv-bbbbbbbb", false}};
    auto id = core->AddCustom("codex", "网关", {{"~/.codex/config.toml", "model = \"x\"\n"}}, "https://gw");
    ASSERT_TRUE(id) << id.error().text();
    // The preferred line shows up below as the Endpoint of the key profile, while the custom
    // profile leaves Endpoint empty and carries its own BaseURL instead.
    ASSERT_TRUE(core->SetEndpointPreference(kL2));

    ProfileState ps = core->ProfileState();
    // Stops the test on a wrong size, because the lines below index entries 0 and 1 directly.
    ASSERT_EQ(ps.Profiles.size(), 2u);
    EXPECT_EQ(ps.Profiles[0], (ProfileInfo{.ID = "key:k1",
                                           .Kind = "corvalet",
                                           .App = "",
                                           .Name = "主力",
                                           .KeyID = "k1",
                                           .KeyName = "主力",
                                           .Endpoint = kL2,
                                           .BaseURL = ""}));
    EXPECT_EQ(ps.Profiles[1], (ProfileInfo{.ID = *id,
                                           .Kind = "custom",
                                           .App = "codex",
                                           .Name = "网关",
                                           .KeyID = "",
                                           .KeyName = "",
                                           .Endpoint = "",
                                           .BaseURL = "https://gw"}));

    // The conversion to JSON uses its own member names, for example KeyID becomes key_id. Members
    // are present even when empty: the first profile has an empty App and BaseURL, yet "app" and
    // "base_url" must exist.
    nlohmann::json j = ps;
    EXPECT_TRUE(j.at("current").is_object());
    auto& first = j.at("profiles").at(0);
    for (auto key : {"id", "kind", "app", "name", "key_id", "key_name", "endpoint", "base_url"}) {
        EXPECT_TRUE(first.contains(key)) << key;
    }
    EXPECT_EQ(first.at("endpoint"), kL2);
}

TEST_F(Profiles, EmptyStateEncodesAsEmptyTableAndList) {
    // Without a key source the listing must still work, and "current" must encode as an empty
    // object, not as null.
    core->Keys = nullptr;
    nlohmann::json j = core->ProfileState();
    EXPECT_EQ(j, nlohmann::json::parse(R"({"current": {}, "profiles": []})"));
}

// When both the key source and the caller offer a text, the source wins: "cv-fromsource" lands in
// the file and "cv-passedin" is dropped.
TEST_F(Profiles, SwitchToKeyPrefersTheKeySourcesFullText) {
    keys = {{"k1", "主力", "cv-fromsource", true}};
    ASSERT_TRUE(core->SwitchToKey("claude-code", "k1", "ignored", "cv-passedin"));
    auto j = claudeJSON();
    EXPECT_EQ(j["env"]["ANTHROPIC_AUTH_TOKEN"], "cv-fromsource");
    EXPECT_EQ(j["env"]["ANTHROPIC_BASE_URL"], kL1);
    // The recorded choice is the key's id with "key:" in front, so k1 becomes "key:k1", the same
    // form that SwitchProfile accepts.
    EXPECT_EQ(state().Current.at("claude-code"), "key:k1");
    // Has to hold before events.back() is used, since back() on an empty container is undefined.
    // It also shows that one switch sends one event.
    ASSERT_EQ(countEvents("profiles-updated"), 1);
    EXPECT_EQ(events.back().second.at("current").at("claude-code"), "key:k1");
}

// Covers both reasons for the fallback: "unknown" is not in the key source at all, and "masked" is
// listed but has an empty text. Either way the caller's text goes into the file, and the switch is
// recorded under the id that was asked for.
TEST_F(Profiles, SwitchToKeyFallsBackToTheCallersTextForAnUnknownOrMaskedKey) {
    keys = {{"masked", "m", "", true}};
    ASSERT_TRUE(core->SwitchToKey("claude-code", "unknown", "", "cv-passedin"));
    EXPECT_EQ(claudeJSON()["env"]["ANTHROPIC_AUTH_TOKEN"], "cv-passedin");
    ASSERT_TRUE(core->SwitchToKey("claude-code", "masked", "", "cv-second"));
    EXPECT_EQ(claudeJSON()["env"]["ANTHROPIC_AUTH_TOKEN"], "cv-second");
    EXPECT_EQ(state().Current.at("claude-code"), "key:masked");
}

// Each row breaks one precondition. Tool names are case-sensitive, so "Codex" is refused like an
// unsupported tool. The key source has no k9, so the last two rows depend on the caller's text: an
// empty one and "sk-notours" are refused with the same message.
TEST_F(Profiles, SwitchToKeyRefusals) {
    struct Case {
        std::string tool, id, text, message;
    } cases[] = {
        {"claude-desktop", "k1", "cv-x", kBadTool}, {"Codex", "k1", "cv-x", kBadTool},
        {"codex", "", "cv-x", "缺少密钥编号"},      {"codex", "k9", "", kNoFullKey},
        {"codex", "k9", "sk-notours", kNoFullKey},
    };
    for (auto& c : cases) {
        auto res = core->SwitchToKey(c.tool, c.id, "", c.text);
        ASSERT_FALSE(res) << c.tool << " " << c.id;
        EXPECT_EQ(res.error().text(), c.message);
    }
    // Checked after all five refusals together: the arguments are judged before anything is
    // written, so there is no tool file, no state file, no event and no environment variable.
    EXPECT_FALSE(fs::exists(codexFile()));
    EXPECT_FALSE(fs::exists(dataDir / "state.json"));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(env->Vars.empty());
}

// The arguments are valid here, and the failure comes from the tool's existing file, which is not
// JSON. The file must stay as it was, and the choice must not be recorded, or the state would name
// a key the tool does not use.
TEST_F(Profiles, SwitchToKeyPassesTheManagersErrorAndRecordsNothing) {
    writeFile(claudeFile(), "{ not json");
    auto res = core->SwitchToKey("claude-code", "k1", "", "cv-key");
    ASSERT_FALSE(res);
    EXPECT_EQ(readFile(claudeFile()), "{ not json");
    EXPECT_FALSE(fs::exists(dataDir / "state.json"));
    EXPECT_TRUE(events.empty());
}

// Going official puts back the text that was there before the takeover and removes the key's
// environment variable.
TEST_F(Profiles, OfficialOrEmptyProfileRestoresAndRecordsOfficial) {
    writeFile(codexFile(), "model = \"mine\"\n");
    ASSERT_TRUE(core->SwitchToKey("codex", "k1", "", "cv-key1"));
    // Proves that the switch really changed the file; otherwise the restore check below would pass
    // without any restore.
    EXPECT_NE(readFile(codexFile()), "model = \"mine\"\n");
    EXPECT_EQ(env->Vars.at("CORVALET_API_KEY"), "cv-key1");

    // An empty profile id means the vendor default and is stored as "official", not as an empty
    // string.
    ASSERT_TRUE(core->SwitchProfile("codex", ""));
    EXPECT_EQ(readFile(codexFile()), "model = \"mine\"\n");
    EXPECT_FALSE(env->Vars.contains("CORVALET_API_KEY"));
    EXPECT_EQ(state().Current.at("codex"), "official");
    // One event for the switch to the key and one for the way back.
    EXPECT_EQ(countEvents("profiles-updated"), 2);

    // This tool was not taken over before, so there is nothing to restore. The choice is still
    // recorded, but no settings file is created.
    ASSERT_TRUE(core->SwitchProfile("claude-code", "official"));
    EXPECT_EQ(state().Current.at("claude-code"), "official");
    EXPECT_FALSE(fs::exists(claudeFile()));
}

// SwitchProfile takes no key text from its caller, so unlike SwitchToKey it has no fallback and
// the key source must supply the full text.
TEST_F(Profiles, KeyProfileUsesTheKeySourceAndRefusesDisabledOrUnknownKeys) {
    keys = {{"on", "启用", "cv-onkey", true}, {"off", "停用", "cv-offkey", false}, {"masked", "半", "", true}};
    ASSERT_TRUE(core->SwitchProfile("codex", "key:on"));
    EXPECT_EQ(env->Vars.at("CORVALET_API_KEY"), "cv-onkey");
    EXPECT_EQ(state().Current.at("codex"), "key:on");

    // Snapshot of the state after the successful switch. The three refusals that follow must leave
    // it the same byte for byte, and the variable must keep "cv-onkey".
    std::string before = stateFile();
    for (auto id : {"key:off", "key:gone"}) {
        auto res = core->SwitchProfile("codex", id);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().text(), "这把密钥不存在或已停用，请刷新密钥列表");
    }
    // This key is enabled but has no text, so it gets the message about the missing content, not
    // the one about a disabled or missing key.
    auto masked = core->SwitchProfile("codex", "key:masked");
    ASSERT_FALSE(masked);
    EXPECT_EQ(masked.error().text(), kNoFullKey);
    EXPECT_EQ(stateFile(), before);
    EXPECT_EQ(env->Vars.at("CORVALET_API_KEY"), "cv-onkey");
}

// Refused switches come first, while the user's own file is still in place, so the later steps can
// show which text each switch starts from.
TEST_F(Profiles, CustomProfileReplacesTheFileAndChecksItsTool) {
    writeFile(claudeFile(), "{\"theme\": \"dark\"}\n");
    std::string text = "{\n  \"env\": {\"ANTHROPIC_BASE_URL\": \"https://gw.example\"}\n}\n";
    auto claudeID = core->AddCustom("claude-code", "gw", {{"~/.claude/settings.json", text}}, "");
    auto codexID = core->AddCustom("codex", "cx", {{"~/.codex/config.toml", "model = \"o\"\n"}}, "");
    // Both ids are dereferenced below, so both additions must have succeeded.
    ASSERT_TRUE(claudeID && codexID);

    auto wrong = core->SwitchProfile("claude-code", *codexID);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "这个自定义配置属于 codex，不能用在 claude-code 上");
    // The id has the right prefix but matches no stored configuration, so the lookup is what
    // fails.
    auto missing = core->SwitchProfile("claude-code", "custom:0000000000000000");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "找不到这个自定义配置");
    EXPECT_EQ(readFile(claudeFile()), "{\"theme\": \"dark\"}\n");
    // Adding configurations does not select them, and neither refused switch recorded a choice.
    EXPECT_TRUE(state().Current.empty());

    ASSERT_TRUE(core->SwitchProfile("claude-code", *claudeID));
    // The custom text replaces the whole file and is not merged into it: the result equals the
    // text exactly, so the user's "theme" is gone for now.
    EXPECT_EQ(readFile(claudeFile()), text);
    EXPECT_EQ(state().Current.at("claude-code"), *claudeID);

    // From the custom file to a key and back to the vendor default: the user's file returns.
    ASSERT_TRUE(core->SwitchToKey("claude-code", "k", "", "cv-k"));
    // The custom text has no "theme", so this value can only come from the user's first file. A
    // switch to a key starts from that original, not from the custom file it replaces.
    EXPECT_EQ(claudeJSON()["theme"], "dark");
    ASSERT_TRUE(core->SwitchProfile("claude-code", "official"));
    EXPECT_EQ(readFile(claudeFile()), "{\"theme\": \"dark\"}\n");
}

// Viewing is tied to the recorded choice: a listed key is refused both before any switch and while
// another key is in use.
TEST_F(Profiles, KeyProfileConfigOnlyForTheProfileInUse) {
    keys = {{"k1", "主力", "cv-k1", true}, {"k2", "备用", "cv-k2", true}};
    auto notYet = core->GetKeyProfileConfig("key:k1", "claude-code");
    ASSERT_FALSE(notYet);
    EXPECT_EQ(notYet.error().text(), "这个应用现在没有使用这把密钥，请先切换到它再查看配置");

    // Name and text are empty on purpose; the key source supplies "cv-k1".
    ASSERT_TRUE(core->SwitchToKey("claude-code", "k1", "", ""));
    auto other = core->GetKeyProfileConfig("key:k2", "claude-code");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "这个应用现在没有使用这把密钥，请先切换到它再查看配置");
    EXPECT_FALSE(core->GetKeyProfileConfig("key:k1", "xx"));

    auto cfg = core->GetKeyProfileConfig("key:k1", "claude-code");
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Name, "主力");
    ASSERT_EQ(cfg->Files.size(), 1u);
    EXPECT_EQ(cfg->Files[0].Path, "~/.claude/settings.json");
    // The view returns the file's text exactly as it is on disk.
    EXPECT_EQ(cfg->Files[0].Text, readFile(claudeFile()));
    nlohmann::json j = *cfg;
    EXPECT_EQ(j.at("profile_id"), "key:k1");
    EXPECT_EQ(j.at("app"), "claude-code");
    EXPECT_EQ(j.at("files").at(0).at("language"), "json");

    // A key that left the key source still shows the file, without a name.
    keys.clear();
    cfg = core->GetKeyProfileConfig("key:k1", "claude-code");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Name, "");
}

TEST_F(Profiles, SaveKeyProfileConfigReportsRenameOnlyForARealNewName) {
    keys = {{"k1", "主力", "cv-k1", true}};
    ASSERT_TRUE(core->SwitchToKey("claude-code", "k1", "", ""));
    // Builds each edit from the file as it is at the time of the call, so the token stays valid
    // and "extra" is the only setting that differs.
    auto edited = [&](std::string extra) {
        auto j = claudeJSON();
        j["extra"] = extra;
        return FileTexts{{"~/.claude/settings.json", j.dump(2) + "\n"}};
    };

    // The name is trimmed before it is compared, including the full-width space U+3000. What is
    // left equals the current name, so this does not count as a rename.
    auto same = core->SaveKeyProfileConfig("key:k1", "claude-code", "  主力 \u3000", edited("one"));
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(same->RenameError, "");
    EXPECT_TRUE(same->Ignored.empty());
    EXPECT_EQ(claudeJSON()["extra"], "one");
    nlohmann::json js = *same;
    // An empty rename error is left out of the JSON, while "ignored" is written even when it is
    // empty.
    EXPECT_EQ(js, nlohmann::json::parse(R"({"ignored": []})"));

    // A refused rename does not fail the save: the call succeeds, the file gets "two", and the
    // refusal travels in RenameError.
    auto renamed = core->SaveKeyProfileConfig("key:k1", "claude-code", "新名字", edited("two"));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->RenameError, "客户端暂不支持重命名密钥，请到网站的「API 密钥」页修改名称");
    EXPECT_EQ(claudeJSON()["extra"], "two");
    nlohmann::json jr = *renamed;
    EXPECT_EQ(jr.at("rename_error"), renamed->RenameError);

    // A changed token is set back and reported.
    auto j = claudeJSON();
    j["env"]["ANTHROPIC_AUTH_TOKEN"] = "cv-stolen";
    auto forced = core->SaveKeyProfileConfig("key:k1", "claude-code", "", {{"~/.claude/settings.json", j.dump()}});
    ASSERT_TRUE(forced) << forced.error().text();
    ASSERT_EQ(forced->Ignored.size(), 1u);
    // Settings that were set back are reported by their dotted path inside the file.
    EXPECT_EQ(forced->Ignored[0].Key, "env.ANTHROPIC_AUTH_TOKEN");
    EXPECT_EQ(claudeJSON()["env"]["ANTHROPIC_AUTH_TOKEN"], "cv-k1");
}

TEST_F(Profiles, SaveKeyProfileConfigRefusals) {
    keys = {{"k1", "主力", "cv-k1", true}};
    ASSERT_TRUE(core->SwitchToKey("codex", "k1", "", ""));
    std::string before = readFile(codexFile());
    auto notUsed = core->SaveKeyProfileConfig("key:k2", "codex", "", {{"~/.codex/config.toml", "x = 1\n"}});
    ASSERT_FALSE(notUsed);
    EXPECT_EQ(notUsed.error().text(), "这个应用现在没有使用这把密钥，请先切换到它再保存配置");
    // The key is the one in use, but the text is given under the other tool's path, so codex's own
    // file counts as missing.
    auto noFile = core->SaveKeyProfileConfig("key:k1", "codex", "", {{"~/.claude/settings.json", "{}"}});
    ASSERT_FALSE(noFile);
    EXPECT_EQ(noFile.error().text(), "缺少配置文件内容");
    EXPECT_EQ(readFile(codexFile()), before);
}

// Fixes what happens when the last step fails: the tool's file is written before the state is
// saved and is not rolled back, so the file is new while the recorded choice stays old.
TEST_F(Profiles, SwitchToKeyWhoseStateCannotBeSavedKeepsTheNewFileAndTheOldChoice) {
    if (!kHaveFolderLinks) GTEST_SKIP() << "needs folder links";
    // The state lives behind a link; pointing the link nowhere makes every save fail.
    fs::create_directories(tmp / "state-real");
    fs::create_directory_symlink(tmp / "state-real", tmp / "state-link");
    openCore(tmp / "state-link/state.json");
    // This save goes through the working link. It sets the old choice and accounts for the single
    // event counted at the end.
    ASSERT_TRUE(core->SwitchProfile("codex", "official"));
    std::string saved = readFile(tmp / "state-real/state.json");
    // remove() deletes the link itself, not the folder behind it, so the saved state stays
    // readable under state-real.
    fs::remove(tmp / "state-link");
    fs::create_directory_symlink(tmp / "nowhere", tmp / "state-link");

    auto res = core->SwitchToKey("codex", "k1", "", "cv-new");
    ASSERT_FALSE(res);
    EXPECT_EQ(state().Current.at("codex"), "official");
    EXPECT_EQ(readFile(tmp / "state-real/state.json"), saved);
    EXPECT_NE(readFile(codexFile()).find("corvalet"), std::string::npos);
    // The failed switch sends no event, so listeners are not told about a choice that was not
    // stored.
    EXPECT_EQ(countEvents("profiles-updated"), 1);
}

}  // namespace
}  // namespace corvalet::appcore
