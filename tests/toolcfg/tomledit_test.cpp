/*
 * Pins down, by input and expected text, how the line-based TOML editor reads, edits and checks a
 * config file. parseTOMLText yields a document of lines, the edit calls change it in place, and
 * String() joins it again, so comparing the text also proves that untouched lines, comments and
 * line ends survive. The line helpers are tested on single lines first, then edits on whole
 * documents, and last the refusals of conflict() and ValidateTOML with their exact messages.
 */
#include "toolcfg/tomledit.h"

#include <gtest/gtest.h>

namespace corvalet::toolcfg {
namespace {

TEST(TomlDoc, ReadWriteKeepsLineEnds) {
    struct Case {
        std::string in, out;
        std::size_t lines;
    };
    // Whether the text ended in a line break is remembered apart from the lines: "a = 1" and "a =
    // 1\n" both hold one line, yet come back as they were. One CRLF turns all line ends into CRLF,
    // a leading byte order mark is dropped, and a lone \r is content and splits nothing.
    std::vector<Case> cases = {
        {"", "", 0},
        {"\n", "", 0},
        {"a = 1", "a = 1", 1},
        {"a = 1\n", "a = 1\n", 1},
        {"a = 1\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n", 2},
        {"a = 1\nb = 2\r\n", "a = 1\r\nb = 2\r\n", 2},  // mixed: all CRLF
        {"\xEF\xBB\xBF"
         "a = 1\n",
         "a = 1\n", 1},
        {"a\n\n", "a\n\n", 2},
        {"x = \"a\rb\"\n", "x = \"a\rb\"\n", 1},
    };
    for (const auto& c : cases) {
        auto doc = parseTOMLText(c.in);
        EXPECT_EQ(doc.lines.size(), c.lines) << c.in;
        EXPECT_EQ(doc.String(), c.out) << c.in;
    }
}

TEST(TomlLines, SplitComment) {
    struct Case {
        std::string line, before, comment;
    };
    // A # inside either kind of quotes is part of the value, and an escaped quote does not end a
    // basic string. The blanks between value and comment belong to neither half, so a caller that
    // joins them must put its own space back.
    std::vector<Case> cases = {
        {"a = 1 # c", "a = 1", "# c"},
        {"a = \"x#y\" #c", "a = \"x#y\"", "#c"},
        {"a = 'x#y'\t# c", "a = 'x#y'", "# c"},
        {"a = \"x\\\"#\" # c", "a = \"x\\\"#\"", "# c"},
        {"# only", "", "# only"},
        {"plain", "plain", ""},
    };
    for (const auto& c : cases) {
        auto [b, k] = splitComment(c.line);
        EXPECT_EQ(b, c.before) << c.line;
        EXPECT_EQ(k, c.comment) << c.line;
    }
}

TEST(TomlLines, KeyOfLine) {
    struct Case {
        std::string line;
        std::optional<std::string> key;
    };
    // Dotted keys come back whole and double quotes are removed. Single-quoted keys, dots with
    // blanks around them and an empty quoted key give nullopt, the same answer as for a comment or
    // a header.
    std::vector<Case> cases = {
        {"model = \"x\"", "model"},
        {"  model_providers.x.name= 1", "model_providers.x.name"},
        {"\"quoted key\" = 1", "quoted key"},
        {"'single' = 1", std::nullopt},
        {"# model = 1", std::nullopt},
        {"[model]", std::nullopt},
        {"a . b = 1", std::nullopt},
        {"no equals", std::nullopt},
        {"", std::nullopt},
        {"\"\" = 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(keyOfLine(c.line), c.key) << c.line;
}

TEST(TomlLines, HeaderNames) {
    struct Case {
        std::string line;
        std::optional<std::string> name;
    };
    // Names are compared as plain dotted text: blanks and quotes go, and [[x]] reads like [x]. So
    // ['a.b'.c] gives "a.b.c", the same as three plain parts. An empty header is an empty name,
    // while a malformed one is nullopt.
    std::vector<Case> cases = {
        {"[model_providers.corvalet]", "model_providers.corvalet"},
        {"[ model_providers . \"corvalet\" ] # c", "model_providers.corvalet"},
        {"[[model_providers.corvalet]]", "model_providers.corvalet"},
        {"['a.b'.c]", "a.b.c"},
        {"[]", ""},
        {"[open", std::nullopt},
        {"[a] = 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHeaderName(c.line), c.name) << c.line;
}

TEST(TomlLines, StringsAndValues) {
    EXPECT_EQ(tomlString("plain"), "\"plain\"");
    EXPECT_EQ(tomlString("a\"b\\c\t\n\r"), "\"a\\\"b\\\\c\\t\\n\\r\"");
    EXPECT_EQ(tomlString(std::string("\x01\x7f", 2)), "\"\\u0001\\u007F\"");
    EXPECT_EQ(tomlString("中文"), "\"中文\"");
    struct Case {
        std::string line;
        std::optional<std::string> value;
    };
    std::vector<Case> cases = {
        {"a = \"x\" # c", "x"},           {"a = 'x\\n'", "x\\n"},  {"a = \"x\\ty\\u00e9\"", "x\ty\xC3\xA9"},
        {"a = \"bad\\q\"", std::nullopt}, {"a = 1", std::nullopt}, {"a = \"\"\"x\"\"\"", std::nullopt},
        {"a = \"", std::nullopt},         {"a = \"\"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(lineStringValue(c.line), c.value) << c.line;
}

TEST(TomlDoc, HeadersSkipMultilineStringsAndArrays) {
    auto doc = parseTOMLText(
        "a = \"\"\"\n[not.a.header]\n\"\"\"\n"
        "b = [\n  [1, 2]\n]\n"
        "c = '''one\n[x]\n'''\n"
        "[real]\nk = 1\n[[arr.t]]\n");
    auto hs = doc.headers();
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(hs[0].name, "real");
    EXPECT_EQ(hs[0].idx, 9u);
    EXPECT_EQ(hs[1].name, "arr.t");
    // Headers are listed with their brackets among the keys, in file order; k is left out because
    // it belongs to [real].
    EXPECT_EQ(doc.topLevelKeys(), (std::vector<std::string>{"a", "b", "c", "[real]", "[arr.t]"}));
}

TEST(TomlDoc, TopLevelEdits) {
    auto doc = parseTOMLText("# head\n  model_provider = \"x\"   # mine\nmodel = \"m\"\n\n[s]\nmodel = 1\n");
    doc.setTopValue("model_provider", tomlString("corvalet"));
    // The indent and the comment stay, but the gap before the comment shrinks from three spaces to
    // one.
    EXPECT_EQ(doc.lines[1], "  model_provider = \"corvalet\" # mine");
    doc.setTopValue("new", "1");
    // A new key goes right after the last top-level one, here before the blank line that parts it
    // from [s]. Placed after the header it would belong to that table.
    EXPECT_EQ(doc.lines[3], "new = 1");
    // The key of the same name under [s] must stay.
    doc.delTopKey("model");
    EXPECT_EQ(doc.String(), "# head\n  model_provider = \"corvalet\" # mine\nnew = 1\n\n[s]\nmodel = 1\n");

    auto none = parseTOMLText("# comment\n[s]\nk = 1");
    // With no top-level key to follow, the new one goes to the very start, above the comment. The
    // missing final line break stays missing.
    EXPECT_EQ(none.topInsertPos(), 0u);
    none.setTopValue("a", "1");
    EXPECT_EQ(none.String(), "a = 1\n# comment\n[s]\nk = 1");
}

TEST(TomlDoc, InsertionSkipsMultilineValues) {
    auto doc = parseTOMLText("notify = [\n  \"a\",\n  \"b\",\n]\ntext = \"\"\"\nx = 1\n\"\"\"\n");
    // This x is text inside a multi-line string, so it is not a key.
    EXPECT_FALSE(doc.topLine("x"));
    doc.setTopValue("k", "1");
    EXPECT_EQ(doc.String(), "notify = [\n  \"a\",\n  \"b\",\n]\ntext = \"\"\"\nx = 1\n\"\"\"\nk = 1\n");
    // Deleting a key takes its whole value: all four lines of the array go, as a rest of it would
    // leave broken TOML.
    doc.delTopKey("notify");
    EXPECT_EQ(doc.String(), "text = \"\"\"\nx = 1\n\"\"\"\nk = 1\n");
}

TEST(TomlDoc, SectionEdits) {
    auto doc = parseTOMLText("a = 1\n[p]\n# about p\nx = 1 # c\n[q]\ny = 2\n");
    doc.setSectionValue("p", "x", "2");
    doc.setSectionValue("p", "z", "3");
    doc.setSectionValue("new", "k", "\"v\"");
    // A changed value keeps its comment, a new key follows the last one of its section, and an
    // unknown section is added at the end after a blank line.
    EXPECT_EQ(doc.String(), "a = 1\n[p]\n# about p\nx = 2 # c\nz = 3\n[q]\ny = 2\n\n[new]\nk = \"v\"\n");
    EXPECT_TRUE(doc.sectionHasKeys("p"));
    doc.delSectionKey("p", "x");
    doc.delSectionKey("p", "z");
    // A comment does not count as a key, so [p] is empty here although "# about p" is still in it.
    EXPECT_FALSE(doc.sectionHasKeys("p"));
    doc.removeSection("new");
    // Removing the section also takes the blank line that was put before it, so adding and
    // removing leaves no trace.
    EXPECT_EQ(doc.String(), "a = 1\n[p]\n# about p\n[q]\ny = 2\n");
    doc.removeSection("p");
    EXPECT_EQ(doc.String(), "a = 1\n[q]\ny = 2\n");

    auto empty = parseTOMLText("[h]\n");
    empty.setSectionValue("h", "k", "1");
    EXPECT_EQ(empty.String(), "[h]\nk = 1\n");
}

TEST(TomlDoc, Conflicts) {
    struct Case {
        std::string text, message;
    };
    // The message names a line counted from one, blank lines included, as the third case shows.
    // Inline or dotted definitions are refused where a [model_providers.corvalet] table would
    // clash with them. Other providers may be written inline, and the same dotted key under [x] is
    // a different key. An empty message means no conflict.
    std::vector<Case> cases = {
        {"a = 1\nmodel_providers.corvalet.name = \"x\"\n",
         "config.toml 第 2 行用点号或内联表的写法定义了 model_providers，无法安全修改，已停止，没有修改任何文件"},
        {"model_providers = { x = 1 }\n",
         "config.toml 第 1 行用点号或内联表的写法定义了 model_providers，无法安全修改，已停止，没有修改任何文件"},
        {"[model_providers]\n\n corvalet = { name = \"x\" }\n",
         "config.toml 第 3 行在 [model_providers] 里直接定义了 corvalet，无法安全修改，已停止，没有修改任何文件"},
        {"[model_providers]\ncorvalet.base_url = \"x\"\n",
         "config.toml 第 2 行在 [model_providers] 里直接定义了 corvalet，无法安全修改，已停止，没有修改任何文件"},
        {"[model_providers]\nother = { a = 1 }\n[model_providers.mine]\nname = \"m\"\n", ""},
        {"[x]\nmodel_providers.corvalet = 1\n", ""},
    };
    for (const auto& c : cases) {
        auto st = parseTOMLText(c.text).conflict("corvalet");
        if (c.message.empty()) {
            EXPECT_TRUE(st) << c.text;
        } else {
            // Stops the test on an unexpected success, as the next line needs an error to read.
            ASSERT_FALSE(st) << c.text;
            EXPECT_EQ(st.error().text(), c.message);
        }
    }
}

TEST(ValidateTOML, Table) {
    struct Case {
        std::string text, message;
    };
    std::vector<Case> cases = {
        {"", ""},
        {"# c\n\na = 1\n[t]\nb = \"x\" # c\nc = [\n 1,\n 2\n]\nd = \"\"\"\nmulti\n\"\"\"\ne = { x = 1 }\n", ""},
        {"a = 1\r\nb = 2\r\n", ""},
        {"a =\n", "第 1 行：缺少值"},
        {"a = 1\nb = # c\n", "第 2 行：缺少值"},
        {"a = \"open\n", "第 1 行：字符串的引号没有闭合"},
        {"a = 'x' y\n", "第 1 行：字符串的引号没有闭合"},
        {"a = [1,\n2\n", "数组或内联表的括号没有闭合"},
        {"a = ]\n", "第 1 行：括号不成对"},
        {"a = [\n1]]\n", "第 2 行：括号不成对"},
        {"[a\n", "第 1 行：表头格式不对"},
        {"just words\n", "第 1 行：不是「键 = 值」的格式"},
        {"x = 1\n'k' = 1\n", "第 2 行：不是「键 = 值」的格式"},
        {"a = '''\nnever closed\n", "多行字符串没有闭合"},
        {"a = \"\"\"\n[inside]\n\"\"\"\n", ""},
    };
    for (const auto& c : cases) {
        auto st = ValidateTOML(c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(st) << c.text << ": " << (st ? "" : st.error().text());
        } else {
            ASSERT_FALSE(st) << c.text;
            EXPECT_EQ(st.error().text(), c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace corvalet::toolcfg
