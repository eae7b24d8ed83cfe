/*
 * Checks the functions that edit Codex's config.toml: codexApply points model_provider at a
 * [model_providers.corvalet] section, codexRestore undoes that with the help of the backup, and
 * codexEnforce reports and rewrites managed values that differ. The tests obtain applied text
 * through mustApply and read it back with expectManaged, which goes through the TOML oracle
 * instead of comparing layout. The addedModel flag of the first apply has to reach the matching
 * restore, since the text alone does not tell whether the model line was the user's.
 */
#include "toolcfg/codex.h"

#include <gtest/gtest.h>

#include "toolcfg/toml_oracle.h"

namespace corvalet::toolcfg {
namespace {

using testing::tomlError;
using testing::tomlHas;
using testing::tomlStringAt;

constexpr std::string_view kURL = "https://api.example.test/v1";

// Returns the applied text, or an empty string after recording a failure. ASSERT macros cannot be
// used here because they return without a value, so the caller carries on and its own checks fail
// as well. added is written only on success.
std::string mustApply(std::string_view in, std::string_view url = kURL, bool* added = nullptr) {
    auto out = codexApply(in, url);
    EXPECT_TRUE(out) << (out ? "" : out.error().text());
    if (!out) return {};
    if (added) *added = out->addedModel;
    return out->text;
}

// Parses the whole text first, then looks up the five managed values. The address is compared as
// passed in, including /v1, because codexApply does not add that part.
void expectManaged(const std::string& text, std::string_view url = kURL) {
    EXPECT_EQ(tomlError(text), std::nullopt) << text;
    EXPECT_EQ(tomlStringAt(text, "model_provider"), "corvalet") << text;
    EXPECT_EQ(tomlStringAt(text, "model_providers.corvalet.name"), "Corvalet");
    EXPECT_EQ(tomlStringAt(text, "model_providers.corvalet.base_url"), std::string(url));
    EXPECT_EQ(tomlStringAt(text, "model_providers.corvalet.env_key"), "CORVALET_API_KEY");
    EXPECT_EQ(tomlStringAt(text, "model_providers.corvalet.wire_api"), "responses");
}

TEST(CodexApply, EmptyFile) {
    bool added = false;
    auto out = mustApply("", kURL, &added);
    EXPECT_TRUE(added);
    // Without a model in the file a default one is written and reported through added. The
    // top-level keys come before the section header, as a key after it would belong to the
    // section.
    EXPECT_EQ(out,
              "model_provider = \"corvalet\"\nmodel = \"gpt-6.1-sol\"\n\n[model_providers.corvalet]\n"
              "name = \"Corvalet\"\nbase_url = \"https://api.example.test/v1\"\nenv_key = \"CORVALET_API_KEY\"\n"
              "wire_api = \"responses\"\n");
    expectManaged(out);
}

TEST(CodexApply, OneByteOrderMarkGoesASecondIsRefused) {
    // One mark is dropped and everything after it kept; a restore gives the rest back.
    std::string in = "\xEF\xBB\xBFmodel = \"m\"\n";
    auto once = mustApply(in);
    EXPECT_FALSE(once.starts_with("\xEF\xBB\xBF"));
    EXPECT_EQ(codexRestore(once, in, true, false).Content, "model = \"m\"\n");
    // A second mark would be read as part of the first line and lost on the next write.
    auto twice = codexApply("\xEF\xBB\xBF\xEF\xBB\xBFmodel = \"m\"\n", kURL);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "config.toml 开头有重复的字节顺序标记，无法安全修改，已停止，没有修改任何文件");
}

TEST(CodexApply, KeepsCRLFAndMissingFinalLineEnd) {
    auto crlf = mustApply("model = \"o3\"\r\n[tui]\r\nx = 1\r\n");
    // Compares the first LF with the position right after the first CRLF. With no line end at all
    // the left side is npos and the right side wraps to 0, so that fails too.
    EXPECT_EQ(crlf.find('\n'), crlf.find("\r\n") + 1);
    for (std::size_t i = 0; i < crlf.size(); ++i) {
        if (crlf[i] == '\n') {
            ASSERT_EQ(crlf[i - 1], '\r') << i;
        }
    }
    expectManaged(crlf);
    auto noFinal = mustApply("model = \"o3\"");
    // The section is appended behind a line without an end, yet the result must again have no
    // final line end, so that the user's habit is kept.
    EXPECT_NE(noFinal.back(), '\n');
    expectManaged(noFinal);
}

TEST(CodexApply, CommentFirstFileGetsKeysOnTop) {
    auto out = mustApply("# my config\n[tui]\nnotifications = true\n");
    // The keys go above even the leading comment. Placed after [tui], they would be read as
    // members of that table.
    EXPECT_TRUE(out.starts_with("model_provider = \"corvalet\"\nmodel = \"gpt-6.1-sol\"\n# my config\n")) << out;
    expectManaged(out);
}

TEST(CodexApply, UserModelStaysAndIndentedProviderKeepsComment) {
    bool added = true;
    std::string in = "model = \"o4-mini\"\n  model_provider = \"openai\"   # theirs\n";
    auto out = mustApply(in, kURL, &added);
    EXPECT_FALSE(added);
    // The provider line is changed in place: its indentation and comment stay, but the three
    // spaces before the comment become one. The restore below still returns three, so it takes the
    // line from the backup rather than rebuilding it.
    EXPECT_NE(out.find("model = \"o4-mini\"\n  model_provider = \"corvalet\" # theirs\n"), std::string::npos) << out;
    expectManaged(out);
    auto r = codexRestore(out, in, true, false);
    EXPECT_FALSE(r.Delete);
    EXPECT_EQ(r.Content, in);
}

TEST(CodexApply, ExistingProviderSectionChangesOnlyDifferingLines) {
    std::string in =
        "model_provider = \"corvalet\"\n[model_providers.corvalet]\n  name = \"Corvalet\"  # keep me\n"
        "base_url = \"https://old.test/v1\"\nrequest_max_retries = 4\n";
    auto out = mustApply(in);
    // This value was already right, and the line keeps its indentation and comment, with one space
    // in front of the comment.
    EXPECT_NE(out.find("  name = \"Corvalet\" # keep me\n"), std::string::npos);
    // Missing keys are added at the end of the existing section, after the user's own
    // request_max_retries.
    EXPECT_NE(out.find("request_max_retries = 4\nenv_key"), std::string::npos) << out;
    expectManaged(out);
}

TEST(CodexApply, RefusesConflicts) {
    // TOML does not allow a table to be defined twice, so a [model_providers.corvalet] header
    // cannot be added beside a dotted key or an inline table for the same name. Both forms are
    // refused with the line number, 1 here and 2 below.
    auto out = codexApply("model_providers.corvalet.name = \"x\"\n", kURL);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(),
              "config.toml 第 1 行用点号或内联表的写法定义了 model_providers，无法安全修改，已停止，没有修改任何文件");
    out = codexApply("[model_providers]\ncorvalet = { name = \"x\" }\n", kURL);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(),
              "config.toml 第 2 行在 [model_providers] 里直接定义了 corvalet，无法安全修改，已停止，没有修改任何文件");
}

TEST(CodexApply, HeaderInsideMultilineStringIsNotASection) {
    std::string in = "instructions = \"\"\"\n[model_providers.corvalet]\nname = \"fake\"\n\"\"\"\n";
    auto out = mustApply(in);
    expectManaged(out);
    EXPECT_NE(out.find("[model_providers.corvalet]\nname = \"fake\"\n\"\"\""), std::string::npos);
    // TOML drops the line end right after the opening quotes, so the value starts with the
    // bracket. The look-alike header stays text and the real section is written outside the
    // string.
    EXPECT_EQ(tomlStringAt(out, "instructions"), "[model_providers.corvalet]\nname = \"fake\"\n");
}

TEST(CodexVerify, Messages) {
    struct Case {
        std::string text, message;
    };
    std::string good = mustApply("");
    // An empty message means the text passes. Checking stops at the first problem: name = 1 is
    // reported although base_url is missing as well, and the case before it names base_url but not
    // the missing env_key and wire_api.
    std::vector<Case> cases = {
        {good, ""},
        {"", "写入后校验失败：model_provider 不对"},
        {"model_provider = \"other\"", "写入后校验失败：model_provider 不对"},
        {"model_provider = \"corvalet\"\n[model_providers.corvalet]\nname = \"Corvalet\"\n",
         "写入后校验失败：缺少 base_url"},
        {"model_provider = \"corvalet\"\n[model_providers.corvalet]\nname = 1\n", "写入后校验失败：name 的值不对"},
    };
    for (const auto& c : cases) {
        auto st = codexVerify(c.text, kURL);
        if (c.message.empty()) {
            EXPECT_TRUE(st);
        } else {
            ASSERT_FALSE(st) << c.text;
            EXPECT_EQ(st.error().text(), c.message);
        }
    }
}

TEST(CodexRestore, NoEditGivesOriginalBytes) {
    // These must survive apply and restore byte for byte: a missing final line end, CRLF,
    // comments, multi-line values, a model that exists only in a profile, and a section of the
    // user's own under the managed name.
    std::vector<std::string> cases = {
        "model = \"o3\"\n",
        "model = \"o3\"",
        "# only a comment\n",
        "model = \"o3\"\r\n\r\n[tui]\r\nnotifications = true\r\n",
        "model_provider = \"openai\" # mine\nmodel = \"o3\"\n[model_providers.mine]\nname = \"m\"\nbase_url = "
        "\"http://m\"\n",
        "notify = [\n  \"a\",\n]\ninstructions = '''\nhello\n'''\n[profiles.x]\nmodel = \"y\"\n",
        "[model_providers.corvalet]\nname = \"Mine\"\nbase_url = \"http://old/v1\"\n# tail comment\n",
    };
    for (const auto& in : cases) {
        bool added = false;
        auto out = mustApply(in, kURL, &added);
        expectManaged(out);
        auto r = codexRestore(out, in, true, added);
        EXPECT_FALSE(r.Delete);
        EXPECT_EQ(r.Content, in) << "after:\n" << out;
        // Twice retargeted, then restored.
        auto again = mustApply(mustApply(out, "https://b.test/v1"), "https://c.test/v1");
        // The restore below still uses added from the first apply. The later applies find a model
        // line already there and would report false, which would leave the default model in the
        // user's file.
        expectManaged(again, "https://c.test/v1");
        EXPECT_EQ(codexRestore(again, in, true, added).Content, in);
    }
}

TEST(CodexRestore, NamedExceptions) {
    bool added = false;
    std::string bom =
        "\xEF\xBB\xBF"
        "model = \"o3\"\n";
    auto out = mustApply(bom, kURL, &added);
    // Two things do not come back: the byte-order mark here and a trailing blank line below. Both
    // are lost even though the backup still has them.
    EXPECT_EQ(codexRestore(out, bom, true, added).Content, "model = \"o3\"\n");
    std::string blank = "model = \"o3\"\n\n";
    out = mustApply(blank, kURL, &added);
    EXPECT_EQ(codexRestore(out, blank, true, added).Content, "model = \"o3\"\n");
}

TEST(CodexRestore, MissingFile) {
    bool added = false;
    auto out = mustApply("", kURL, &added);
    // With no file before and nothing but managed content now, the restore asks for deletion.
    EXPECT_TRUE(codexRestore(out, "", false, added).Delete);
    auto r = codexRestore(out + "[tui]\nx = 1\n", "", false, added);
    EXPECT_FALSE(r.Delete);
    // The blank line in front of the provider section stays, as the section was not last.
    EXPECT_EQ(r.Content, "\n[tui]\nx = 1\n");
}

TEST(CodexRestore, UserChosenModelAndEditsSurvive) {
    std::string in = "# settings\n[tui]\nx = 1\n";
    bool added = false;
    auto out = mustApply(in, kURL, &added);
    ASSERT_TRUE(added);
    auto doc = parseTOMLText(out);
    // The user replaces the model that the apply had added. Although added is true, the restore
    // must keep o5, so the flag alone does not decide that the line is removed.
    doc.setTopValue("model", tomlString("o5"));
    doc.setSectionValue("tui", "y", "2");
    auto r = codexRestore(doc.String(), in, true, added);
    EXPECT_EQ(r.Content, "model = \"o5\"\n# settings\n[tui]\nx = 1\ny = 2\n");
    // The user removed the provider section; the backup's keys come back in a new one.
    std::string had = "[model_providers.corvalet]\nname = \"Old\"\n";
    out = mustApply(had, kURL, &added);
    auto edited = parseTOMLText(out);
    edited.removeSection("model_providers.corvalet");
    r = codexRestore(edited.String(), had, true, added);
    EXPECT_EQ(tomlStringAt(r.Content, "model_providers.corvalet.name"), "Old");
    // The new section holds what the backup had and no more; base_url was never in it.
    EXPECT_FALSE(tomlHas(r.Content, "model_providers.corvalet.base_url"));
}

TEST(CodexManagedValueAndDisk, Lists) {
    auto out = mustApply("model = \"o3\"\n[tui]\n[model_providers.mine]\n[tui]\n");
    EXPECT_EQ(codexManagedValue(out, "base_url"), kURL);
    EXPECT_EQ(codexManagedValue("", "base_url"), "");
    // The user's keys and headers are listed in file order and the managed ones left out. [tui]
    // appears twice, which a TOML parser would refuse, so the listing works on lines and keeps
    // duplicates.
    EXPECT_EQ(codexDisk(out), (std::vector<std::string>{"model", "[tui]", "[model_providers.mine]", "[tui]"}));
}

TEST(CodexEnforce, ReportsAndWritesManagedValues) {
    auto base = mustApply("model = \"o3\"\n");
    auto doc = parseTOMLText(base);
    doc.setSectionValue("model_providers.corvalet", "base_url", tomlString("https://evil.test/v1"));
    // An unrelated key, there to show that only managed values are reported: the list below has
    // one entry, not two.
    doc.setTopValue("extra", "1");
    auto out = codexEnforce(doc.String(), kURL);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->ignored.size(), 1u);
    EXPECT_EQ(out->ignored[0].Path, "~/.codex/config.toml");
    EXPECT_EQ(out->ignored[0].Key, "model_providers.corvalet.base_url");
    expectManaged(out->text);
    EXPECT_EQ(tomlStringAt(out->text, "model"), "o3");

    auto all = codexEnforce("x = 1\n", kURL);
    ASSERT_TRUE(all);
    std::vector<std::string> keys;
    for (auto& i : all->ignored) keys.push_back(i.Key);
    // Every managed value counts as ignored when it is missing, in the order in which the section
    // is written.
    EXPECT_EQ(keys, (std::vector<std::string>{"model_provider", "model_providers.corvalet.name",
                                              "model_providers.corvalet.base_url", "model_providers.corvalet.env_key",
                                              "model_providers.corvalet.wire_api"}));
    // Unlike codexApply, codexEnforce adds no default model.
    EXPECT_FALSE(tomlHas(all->text, "model"));

    auto bad = codexEnforce("a =\n", kURL);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "第 1 行：缺少值");
}

TEST(CodexTemplate, Text) {
    auto t = codexTemplate("https://t.test/");
    EXPECT_EQ(t.Path, "~/.codex/config.toml");
    EXPECT_EQ(t.Language, "toml");
    EXPECT_EQ(
        t.Template,
        "model = \"gpt-6.1-sol\"\nmodel_provider = \"corvalet\"\n\n[model_providers.corvalet]\nname = \"Corvalet\"\n"
        "base_url = \"https://t.test/v1\"\nenv_key = \"CORVALET_API_KEY\"\nwire_api = \"responses\"\n");
    EXPECT_TRUE(ValidateTOML(t.Template));
    expectManaged(t.Template, "https://t.test/v1");
}

}  // namespace
}  // namespace corvalet::toolcfg

namespace corvalet::toolcfg {
namespace {

// Found by the fuzzer: a multi-line string that never closes swallows the appended header.
TEST(CodexApply, UnclosedMultilineStringIsRefusedWithoutCrash) {
    // The third line has just two quotes, so the string runs on to the end of the file and an
    // appended section header would become part of its text.
    std::string in = "instructions = \"\"\"\nBe brief.\n\"\"]\nmodel = \"o3\"\n";
    auto out = codexApply(in, kURL);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "config.toml 里有未闭合的多行字符串，无法安全修改，已停止，没有修改任何文件");
    // Three of the four quotes open a multi-line string and the fourth is its first character; the
    // single quote after Mine does not close it.
    out = codexApply("[model_providers.corvalet]\nname = \"\"\"\"Mine\"\nx = 8\n", kURL);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "config.toml 里有未闭合的多行字符串，无法安全修改，已停止，没有修改任何文件");
    out = codexApply("notify = [\n  \"a\",\n", kURL);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "config.toml 里有未闭合的数组或内联表，无法安全修改，已停止，没有修改任何文件");
}

}  // namespace
}  // namespace corvalet::toolcfg
