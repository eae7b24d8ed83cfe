// Custom configurations: validation, add, read, change and delete.
#include <regex>

#include <gtest/gtest.h>

#include "appcore/text.h"
#include "core_fixture.h"

namespace corvalet::appcore {
namespace {
using namespace testsupport;
using corvalet::testing::readFile;
using corvalet::testing::writeFile;

// Follows a user-written configuration from checking its name to removing it. The plain tests call
// the text and ID helpers directly, while the fixture tests go through core and then look at the
// returned value, the stored state and the tool's own file. Storing and applying are separate
// steps: AddCustom only records the texts, and SwitchProfile with the returned ID puts them into
// the tool's file. From then on UpdateCustom also rewrites that file, and RemoveCustom refuses the
// ID.
class Custom : public CoreFixture {};

// The file maps are keyed by this text with the tilde left in, while claudeFile() and codexFile()
// give the real paths on disk. The expected values below compare the key exactly as written here.
const std::string kClaudePath = "~/.claude/settings.json";
const std::string kCodexPath = "~/.codex/config.toml";

// n counts copies, not bytes: repeat("中", 40) is 40 code points in 120 bytes of UTF-8, which tells
// a limit on characters from one on bytes. Zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The limit is inclusive and applies after trimming: the last row is 42 code points long with its
// two spaces and still passes.
TEST(CleanName, TrimsAndLimitsToFortyCodePoints) {
    struct Case {
        std::string in;
        std::string want;  // empty: refused
        std::string message;
    } cases[] = {
        {repeat("中", 40), repeat("中", 40), ""},
        {repeat("中", 41), "", "配置名称最长 40 个字"},
        {repeat("a", 40), repeat("a", 40), ""},
        {repeat("a", 41), "", "配置名称最长 40 个字"},
        {"   ", "", "请填写配置名称"},
        {"", "", "请填写配置名称"},
        {"\u3000 公司网关\t\n", "公司网关", ""},
        {std::string(" ").append(repeat("中", 40)).append(" "), repeat("中", 40), ""},
    };
    for (auto& c : cases) {
        auto got = cleanName(c.in);
        // An empty want can mark a refusal because a blank name is itself refused, so no accepted
        // row expects an empty result.
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error().text(), c.message);
        } else {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(TrimSpace, UnicodeWhiteSpaceAndBrokenText) {
    EXPECT_EQ(trimSpace("\u00a0x\u2003"), "x");
    EXPECT_EQ(trimSpace("a b"), "a b");
    // The byte 0xFF never occurs in valid UTF-8. It counts as content and stops the trimming, so
    // only the two spaces go.
    EXPECT_EQ(trimSpace(" \xff "), "\xff");
    EXPECT_EQ(trimSpace(" \xe3\x80"), "\xe3\x80");  // a cut-off full-width space is not white space
    // A broken byte counts as one: 中 (three bytes), a and 0xFF make 3 from five bytes.
    EXPECT_EQ(codePoints("中a\xff"), 3u);
}

TEST(NewID, SixteenLowerHexDigitsEachTime) {
    // regex_match must cover the whole string, so the pattern also fixes the length at 7 + 16 = 23
    // characters.
    std::regex pattern("custom:[0-9a-f]{16}");
    std::string a = newID(), b = newID();
    EXPECT_TRUE(std::regex_match(a, pattern)) << a;
    EXPECT_NE(a, b);
}

TEST_F(Custom, AddStoresOnlyTheToolsOwnFileAndTouchesNoToolFile) {
    // config.toml belongs to the other tool and must be dropped without an error. The blanks show
    // which fields are cleaned: the name is trimmed, the last argument is kept as given.
    auto id = core->AddCustom("claude-code", "  公司  ", {{kClaudePath, "{}"}, {kCodexPath, "model = \"x\"\n"}},
                              " not checked ");
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(std::regex_match(*id, std::regex("custom:[0-9a-f]{16}")));
    State s = state();
    // Custom is an optional list, so it is tested before it is read; ASSERT ends the test here
    // rather than reading an empty optional below.
    ASSERT_TRUE(s.Custom && s.Custom->size() == 1);
    EXPECT_EQ(s.Custom->at(0), (CustomProfile{.ID = *id,
                                              .App = "claude-code",
                                              .Name = "公司",
                                              .BaseURL = " not checked ",
                                              .Files = {{kClaudePath, "{}"}}}));
    // Adding must not apply anything, and as nothing visible changed for the tools, no event is
    // sent either.
    EXPECT_FALSE(fs::exists(claudeFile()));
    EXPECT_TRUE(events.empty());

    auto detail = core->GetCustom(*id);
    ASSERT_TRUE(detail);
    nlohmann::json j = *detail;
    // Comparing the whole object pins the JSON names and also fails on an extra member.
    EXPECT_EQ(j, nlohmann::json({{"id", *id},
                                 {"app", "claude-code"},
                                 {"name", "公司"},
                                 {"base_url", " not checked "},
                                 {"files", {{kClaudePath, "{}"}}}}));

    // A second one goes after the first.
    auto second = core->AddCustom("codex", "b", {{kCodexPath, "a = 1\n"}}, "");
    ASSERT_TRUE(second);
    EXPECT_EQ(state().Custom->at(1).ID, *second);
}

// For claude-code, a map with only config.toml gets the same message as an empty map: another
// tool's file counts as no content.
TEST_F(Custom, AddRefusesBeforeStoringAnything) {
    struct Case {
        std::string tool, name;
        FileTexts files;
        std::string message;  // prefix of the error text
    } cases[] = {
        {"claude-desktop", "n", {{kClaudePath, "{}"}}, "暂只支持 Claude Code 和 Codex"},
        {"claude-code", "n", {}, "配置内容不能为空"},
        {"claude-code", "n", {{kCodexPath, "a = 1\n"}}, "配置内容不能为空"},
        {"claude-code", "n", {{kClaudePath, "  \n\n  \n"}}, "配置内容不能为空"},
        {"claude-code", "n", {{kClaudePath, "[1, 2]"}}, "settings.json 不是合法的 JSON 对象："},
        {"codex", "n", {{kCodexPath, "this is not toml\n"}}, "config.toml 格式有误："},
        {"codex", "  ", {{kCodexPath, "a = 1\n"}}, "请填写配置名称"},
        {"codex", repeat("名", 41), {{kCodexPath, "a = 1\n"}}, "配置名称最长 40 个字"},
    };
    for (auto& c : cases) {
        auto res = core->AddCustom(c.tool, c.name, c.files, "");
        ASSERT_FALSE(res) << c.message;
        // Only the beginning is compared, because the two format messages end in a colon that
        // leaves room for the details of the parse error.
        EXPECT_TRUE(res.error().text().starts_with(c.message)) << res.error().text();
    }
    // One core serves all the rows, so a missing state.json shows that none of the refusals led to
    // a save.
    EXPECT_FALSE(fs::exists(dataDir / "state.json"));
}

TEST_F(Custom, ValidateChecksTheFormatWithoutStoring) {
    EXPECT_TRUE(core->ValidateCustom("codex", {{kCodexPath, "model = \"m\"\n"}}));
    auto bad = core->ValidateCustom("codex", {{kCodexPath, "   \n"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "配置内容不能为空");
    EXPECT_FALSE(fs::exists(dataDir / "state.json"));
}

TEST_F(Custom, TemplatesPointAtTheActiveLine) {
    // kL1 is the default line. Choosing kL3 first shows that the templates follow the choice and
    // do not carry a fixed address.
    ASSERT_TRUE(core->SetEndpointPreference(kL3));
    auto t = core->CustomTemplates("claude-code");
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ(t->at(0).Path, kClaudePath);
    EXPECT_EQ(t->at(0).Language, "json");
    EXPECT_NE(t->at(0).Template.find(kL3), std::string::npos) << t->at(0).Template;
    auto c = core->CustomTemplates("codex");
    ASSERT_TRUE(c);
    // Codex needs the line with /v1 appended, while Claude Code above takes the bare line.
    EXPECT_NE(c->at(0).Template.find(kL3 + "/v1"), std::string::npos) << c->at(0).Template;
    EXPECT_FALSE(core->CustomTemplates("other"));
}

TEST_F(Custom, UpdateKeepsToolAndPositionAndRewritesAFileInUse) {
    auto a = core->AddCustom("codex", "a", {{kCodexPath, "a = 1\n"}}, "u1");
    auto b = core->AddCustom("codex", "b", {{kCodexPath, "b = 1\n"}}, "");
    ASSERT_TRUE(a && b);

    // The content is valid for claude-code, so the change of tool is the only reason left to
    // refuse.
    auto other = core->UpdateCustom(*a, "claude-code", "a", {{kClaudePath, "{}"}}, "");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "不能改变自定义配置所属的应用");
    auto missing = core->UpdateCustom("custom:ffffffffffffffff", "codex", "a", {{kCodexPath, "a = 2\n"}}, "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "找不到这个自定义配置");
    auto invalid = core->UpdateCustom(*a, "codex", "a", {{kCodexPath, "  "}}, "");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), "配置内容不能为空");

    // Not in use: only the stored copy changes.
    ASSERT_TRUE(core->UpdateCustom(*a, "codex", " a2 ", {{kCodexPath, "a = 2\n"}, {kClaudePath, "{}"}}, ""));
    // The same cleaning applies as on adding: " a2 " is trimmed and the settings.json entry
    // dropped. The empty last argument replaces "u1"; it does not mean "keep the old value".
    State s = state();
    EXPECT_EQ(
        s.Custom->at(0),
        (CustomProfile{.ID = *a, .App = "codex", .Name = "a2", .BaseURL = "", .Files = {{kCodexPath, "a = 2\n"}}}));
    EXPECT_EQ(s.Custom->at(1).ID, *b);
    EXPECT_FALSE(fs::exists(codexFile()));

    // In use: the tool file follows at once.
    ASSERT_TRUE(core->SwitchProfile("codex", *a));
    // The switch writes the stored text, so the file shows the content of the earlier update, not
    // that of AddCustom.
    EXPECT_EQ(readFile(codexFile()), "a = 2\n");
    ASSERT_TRUE(core->UpdateCustom(*a, "codex", "a3", {{kCodexPath, "a = 3\n"}}, "u3"));
    EXPECT_EQ(readFile(codexFile()), "a = 3\n");
    EXPECT_EQ(state().Custom->at(0).Name, "a3");
}

TEST_F(Custom, RemoveRefusesAConfigurationInUseAndIgnoresUnknownOnes) {
    auto a = core->AddCustom("claude-code", "a", {{kClaudePath, "{\"a\": 1}"}}, "");
    auto b = core->AddCustom("claude-code", "b", {{kClaudePath, "{\"b\": 1}"}}, "");
    auto c = core->AddCustom("claude-code", "c", {{kClaudePath, "{\"c\": 1}"}}, "");
    ASSERT_TRUE(a && b && c);
    std::string before = stateFile();
    // Removing an unknown ID counts as success, and the state file must stay the same to the byte.
    EXPECT_TRUE(core->RemoveCustom("custom:0000000000000000"));
    EXPECT_EQ(stateFile(), before);

    // The middle one of three is put in use, so that the removal of its neighbour below also shows
    // that the order is kept.
    ASSERT_TRUE(core->SwitchProfile("claude-code", *b));
    auto inUse = core->RemoveCustom(*b);
    ASSERT_FALSE(inUse);
    EXPECT_EQ(inUse.error().text(), "这个配置正在使用，请先把应用切回官方配置或其他配置，再删除");
    EXPECT_EQ(state().Custom->size(), 3u);

    ASSERT_TRUE(core->RemoveCustom(*a));
    State s = state();
    ASSERT_EQ(s.Custom->size(), 2u);
    // With a gone, b moves from position 1 to 0 and c from 2 to 1.
    EXPECT_EQ(s.Custom->at(0).ID, *b);
    EXPECT_EQ(s.Custom->at(1).ID, *c);
    auto gone = core->GetCustom(*a);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "找不到这个自定义配置");
}

}  // namespace
}  // namespace corvalet::appcore
