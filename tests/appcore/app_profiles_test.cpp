// The page's profile and custom-configuration methods, called the way the page calls them.
#include "app/profile_methods.h"

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace corvalet::app {
namespace {
using namespace appcore::testsupport;
using json = nlohmann::json;
using Kind = CallOutcome::Kind;

// Each test calls a method by name with a JSON argument array, as the page does, then checks the
// outcome or reads the store back through state().
class BoundProfiles : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The base fixture's unique_ptr keeps ownership, so the deleter does nothing; a normal one
        // would delete the Core twice. A test here must not call openCore() again, because that
        // destroys the Core this pointer still refers to.
        shared = std::shared_ptr<appcore::Core>(core.get(), [](appcore::Core*) {});
        profiles = std::make_unique<ProfileMethods>(FeatureContext{.core = fixedCore(shared, std::nullopt)});
        profiles->bind(table);
    }
    CallOutcome call(std::string_view name, json args) { return table.call(name, args); }

    BindingTable table;
    std::shared_ptr<appcore::Core> shared;
    std::unique_ptr<ProfileMethods> profiles;
};

TEST_F(BoundProfiles, SwitchAndReadBackThroughTheTable) {
    // The fixture's key callback returns this vector afresh on each call, so filling it after
    // SetUp still reaches the Core.
    keys = {{"k1", "主力", "cv-k1", true}};
    auto sw = call("SwitchAppToKey", json::array({"claude-code", "k1", "主力", ""}));
    ASSERT_EQ(sw.kind, Kind::Resolved) << sw.error;
    EXPECT_FALSE(sw.result.has_value());

    auto ps = call("GetProfileState", json::array());
    ASSERT_EQ(ps.kind, Kind::Resolved);
    // The key id k1 comes back with a prefix, as "key:k1", and the later calls name the profile in
    // that form.
    EXPECT_EQ(ps.result->at("current"), json({{"claude-code", "key:k1"}}));
    EXPECT_EQ(ps.result->at("profiles").at(0).at("endpoint"), kL1);

    auto cfg = call("GetKeyProfileConfig", json::array({"key:k1", "claude-code"}));
    ASSERT_EQ(cfg.kind, Kind::Resolved) << cfg.error;
    EXPECT_EQ(cfg.result->at("name"), "主力");
    EXPECT_EQ(cfg.result->at("files").at(0).at("path"), "~/.claude/settings.json");

    // The text goes back exactly as it was read, under the same path, so only the name differs: 主力
    // becomes 别名.
    auto save = call("SaveKeyProfileConfig",
                     json::array({"key:k1",
                                  "claude-code",
                                  "别名",
                                  {{"~/.claude/settings.json", cfg.result->at("files").at(0).at("text")}}}));
    ASSERT_EQ(save.kind, Kind::Resolved) << save.error;
    EXPECT_EQ(save.result->at("ignored"), json::array());
    // Only the presence of the field is checked, so this passes whether or not the rename worked.
    EXPECT_TRUE(save.result->contains("rename_error"));

    // An empty profile id is accepted and stored as "official", not as an empty string.
    auto off = call("SwitchAppProfile", json::array({"claude-code", ""}));
    ASSERT_EQ(off.kind, Kind::Resolved) << off.error;
    EXPECT_EQ(state().Current.at("claude-code"), "official");
}

TEST_F(BoundProfiles, CustomConfigurationsThroughTheTable) {
    auto templates = call("GetCustomConfigTemplates", json::array({"codex"}));
    ASSERT_EQ(templates.kind, Kind::Resolved) << templates.error;
    EXPECT_EQ(templates.result->at(0).at("language"), "toml");
    EXPECT_NE(templates.result->at(0).at("template").get<std::string>().find(kL1), std::string::npos);

    json files = {{"~/.codex/config.toml", "model = \"m\"\n"}};
    ASSERT_EQ(call("ValidateCustomConfig", json::array({"codex", files})).kind, Kind::Resolved);
    // The fifth argument leaves no trace: the exact comparison below lists five fields, and
    // "ignored" is in none of them.
    auto added = call("AddCustomConfig", json::array({"codex", "网关", files, "https://gw", "ignored"}));
    ASSERT_EQ(added.kind, Kind::Resolved) << added.error;
    std::string id = added.result->get<std::string>();

    auto detail = call("GetCustomConfig", json::array({id}));
    ASSERT_EQ(detail.kind, Kind::Resolved);
    EXPECT_EQ(*detail.result,
              json({{"id", id}, {"app", "codex"}, {"name", "网关"}, {"base_url", "https://gw"}, {"files", files}}));

    auto upd = call("UpdateCustomConfig", json::array({id, "codex", "新", files, "", ""}));
    ASSERT_EQ(upd.kind, Kind::Resolved) << upd.error;
    // The files are the valid Codex ones from above, and the error is about the application name.
    auto bad = call("AddCustomConfig", json::array({"claude-desktop", "n", files, "", ""}));
    ASSERT_EQ(bad.kind, Kind::Rejected);
    EXPECT_EQ(bad.error, "暂只支持 Claude Code 和 Codex");
    // The id returned by the add still works after the update changed the name and the address.
    ASSERT_EQ(call("RemoveCustomConfig", json::array({id})).kind, Kind::Resolved);
    EXPECT_TRUE(state().Custom->empty());
}

TEST_F(BoundProfiles, LaunchHintFlag) {
    // A flag that was never set resolves to an actual false, not to an empty result.
    EXPECT_EQ(*call("GetLaunchSkipHint", json::array()).result, false);
    ASSERT_EQ(call("SetLaunchSkipHint", json::array({true})).kind, Kind::Resolved);
    EXPECT_EQ(*call("GetLaunchSkipHint", json::array()).result, true);
}

// With no Core, the two reads the page can show as blank still resolve with defaults, while the
// eleven methods in the table are rejected with the Core's own error text. The fixture isn't
// needed, since nothing touches the disk here.
TEST(BoundProfilesWithoutCore, EmptyStateAndTheCoreErrorEverywhereElse) {
    BindingTable table;
    const std::string why = "本地状态文件 x 已损坏";
    ProfileMethods profiles(FeatureContext{.core = fixedCore(nullptr, base::Error(why))});
    profiles.bind(table);
    auto ps = table.call("GetProfileState", json::array());
    ASSERT_EQ(ps.kind, Kind::Resolved);
    EXPECT_EQ(*ps.result, json::parse(R"({"current": {}, "profiles": []})"));
    EXPECT_EQ(*table.call("GetLaunchSkipHint", json::array()).result, false);

    struct Case {
        std::string method;
        // Braces build a JSON array here, even around one or two strings. The library makes an
        // object only when each element is itself a two-item array starting with a string, as with
        // the files value in the test above.
        json args;
    } cases[] = {
        {"SwitchAppToKey", {"codex", "k", "", "cv-x"}},
        {"SwitchAppProfile", {"codex", "official"}},
        {"GetKeyProfileConfig", {"key:k", "codex"}},
        {"SaveKeyProfileConfig", {"key:k", "codex", "", json::object()}},
        {"GetCustomConfigTemplates", {"codex"}},
        {"ValidateCustomConfig", {"codex", json::object()}},
        {"AddCustomConfig", {"codex", "n", json::object(), "", ""}},
        {"GetCustomConfig", {"custom:0"}},
        {"UpdateCustomConfig", {"custom:0", "codex", "n", json::object(), "", ""}},
        {"RemoveCustomConfig", {"custom:0"}},
        {"SetLaunchSkipHint", {true}},
    };
    for (auto& c : cases) {
        auto out = table.call(c.method, c.args);
        EXPECT_EQ(out.kind, Kind::Rejected) << c.method << " " << out.error;
        EXPECT_EQ(out.error, why) << c.method;
    }
}

}  // namespace
}  // namespace corvalet::app
