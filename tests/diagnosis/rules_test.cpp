// The pure pieces of the diagnosis, as tables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnosis/fixes.h"
#include "diagnosis/gather.h"
#include "diagnosis/rules.h"

namespace corvalet::diagnosis {
namespace {

TEST(MaskSecretTest, ShowsOnlyPrefixAndTail) {
    EXPECT_EQ(maskSecret("cv-AbCdEfGh12345678"), "cv-…5678");
    EXPECT_EQ(maskSecret("sk-ant-api03-xyzxyzxyz9f3a"), "sk-…9f3a");
    EXPECT_EQ(maskSecret("NoDashButLong123456"), "…3456");
    EXPECT_EQ(maskSecret("short-key"), "（已隐藏）");
}

TEST(IsUtf8Test, Table) {
    struct Row {
        std::string bytes;
        bool utf8;
    } rows[] = {
        {"", true},
        {"plain ascii", true},
        {"中文 配置", true},
        {"\xEF\xBB\xBF{}", true},
        {"\xd6\xd0\xce\xc4", false},  // GBK
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xE4\xB8", false},          // cut short
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
    };
    for (const auto& r : rows) EXPECT_EQ(isUtf8(r.bytes), r.utf8) << r.bytes;
}

TEST(RemoveProfileLineTest, KeepsEveryOtherByte) {
    EXPECT_EQ(
        withoutTopLevelKey("model = \"o4\"\r\nprofile = \"work\"  # old\r\n\r\n[a]\r\nprofile = 1\r\n", "profile"),
        "model = \"o4\"\r\n\r\n[a]\r\nprofile = 1\r\n");
    EXPECT_EQ(withoutTopLevelKey("profile = \"x\"", "profile"), "");
    EXPECT_EQ(withoutTopLevelKey("[a]\nprofile = \"x\"\n", "profile"), std::nullopt);
}

Snapshot codexWith(std::string config, std::string version) {
    Snapshot s;
    s.platform = "linux";
    s.claude.tool = "claude-code";
    s.codex.tool = "codex";
    s.codex.userFile = FileFact{.path = "/h/.codex/config.toml", .exists = true, .bytes = std::move(config)};
    s.codex.onPath = {ProgramFact{"/h/bin/codex", "native", "codex-cli " + version}};
    s.codex.launched = "/h/bin/codex";
    return s;
}

// [profiles.*] tables are reported only for versions that ignore them (or when no version is known).
TEST(CodexRulesTest, ProfilesTableDependsOnVersion) {
    std::string cfg = "model = \"o4\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n";
    EXPECT_EQ(diagnose(codexWith(cfg, "0.133.9")).find("codex.profiles-table"), nullptr);
    auto newer = diagnose(codexWith(cfg, "0.134.0"));
    const auto* f = newer.find("codex.profiles-table");
    ASSERT_NE(f, nullptr);
    EXPECT_THAT(f->title, ::testing::HasSubstr("第 3 行"));
    EXPECT_NE(diagnose(codexWith(cfg, "")).find("codex.profiles-table"), nullptr);
}

// The client's own provider with wire_api = "chat" is fixed by re-applying; another provider's
// line is left to the user with the file named.
TEST(CodexRulesTest, WireApiChatFixDependsOnWhoseSection) {
    auto s = codexWith("model_provider = \"corvalet\"\n\n[model_providers.corvalet]\nwire_api = \"chat\"\n", "0.140.0");
    s.codex.record = toolcfg::Record{.Tool = "codex", .Mode = "merge", .File = "/h/.codex/config.toml"};
    auto ours = diagnose(s);
    const auto* f = ours.find("codex.wire-api-chat");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->action, kFixReapply);
    auto other = diagnose(codexWith("[model_providers.mine]\nwire_api = \"chat\"\n", "0.140.0"));
    f = other.find("codex.wire-api-chat");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->action, "");
    EXPECT_EQ(f->command, "/h/.codex/config.toml");
}

// The variable that the provider reads holds another key than the one chosen in the client.
TEST(CodexRulesTest, StaleKeyVariable) {
    auto s = codexWith("model_provider = \"corvalet\"\n\n[model_providers.corvalet]\nenv_key = \"CORVALET_API_KEY\"\n",
                       "0.140.0");
    s.env = {EnvFact{"CORVALET_API_KEY", "cv-OldKeyOldKeyOldKey1111", "~/.bashrc", {}}};
    s.live = LiveFacts{};
    setLiveKey(*s.live, "cv-NewKeyNewKeyNewKey2222");
    auto report = diagnose(s);
    const auto* f = report.find("codex.env-key-stale");
    ASSERT_NE(f, nullptr);
    EXPECT_THAT(f->detail, ::testing::HasSubstr("cv-…1111"));
    EXPECT_THAT(f->detail, ::testing::Not(::testing::HasSubstr("OldKeyOldKey")));
}

#ifndef _WIN32
TEST(EnvironmentDTest, ReadsAsSystemdDoes) {
    auto v = parseEnvironmentD("# c\nA=1\n B = \"x \\\"y\\\"\" \nC='z'\n; skip\nbad line\n");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1], std::make_pair(std::string("B"), std::string("x \"y\"")));
    EXPECT_EQ(v[2].second, "z");
}
#endif

}  // namespace
}  // namespace corvalet::diagnosis
