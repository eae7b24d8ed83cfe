/*
 * Checks the functions that write a service address and a token into the env object of Claude's
 * settings.json and take them out again. claudeApply returns the rewritten text; claudeRestore
 * takes that text together with the earlier bytes and decides between the old bytes, a merged file
 * and deletion. claudeEnforce writes the two values back and reports which had drifted. The tests
 * pass strings in and compare strings that come back, sharing just kURL and kKey. Error texts are
 * compared literally, so a change of wording in the library has to be made here too.
 */
#include "toolcfg/claude.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvalet::toolcfg {
namespace {

constexpr std::string_view kURL = "https://api.example.test";
constexpr std::string_view kKey = "cv-secret-1";

TEST(ClaudeApply, EmptyFilesGetOnlyEnv) {
    std::string want =
        "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://api.example.test\",\n"
        "    \"ANTHROPIC_AUTH_TOKEN\": \"cv-secret-1\"\n  }\n}\n";
    // No bytes, blanks, a lone byte-order mark, an empty object and a null env must all end in the
    // same text, so a null env counts as absent instead of being refused like other non-objects.
    for (std::string_view in : {std::string_view(""), std::string_view(" \n\t"), std::string_view("\xEF\xBB\xBF"),
                                std::string_view("{}"), std::string_view("{\"env\": null}")}) {
        auto out = claudeApply(in, kURL, kKey);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(*out, want) << in;
    }
}

TEST(ClaudeApply, KeepsUserMembersInPlace) {
    std::string in = "{\n    \"model\": \"opus\",\n    \"env\": {\"FOO\": \"bar\"},\n    \"x\": [1,2]\n}";
    auto out = claudeApply(in, kURL, kKey);
    ASSERT_TRUE(out);
    // Members keep their order and values but not their layout: four-space indentation becomes
    // two, and [1,2] is spread over lines. The managed members go behind the user's FOO inside
    // env.
    EXPECT_EQ(*out,
              "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"FOO\": \"bar\",\n"
              "    \"ANTHROPIC_BASE_URL\": \"https://api.example.test\",\n"
              "    \"ANTHROPIC_AUTH_TOKEN\": \"cv-secret-1\"\n  },\n  \"x\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(ClaudeApply, MissingEnvIsAppendedLast) {
    auto out = claudeApply(R"({"a":1,"b":{"c":2}})", kURL, kKey);
    ASSERT_TRUE(out);
    // ordered_json keeps the order of the file. Plain json sorts by name, and since a, b, env is
    // also the sorted order, the check would then pass wherever env stood.
    auto j = nlohmann::ordered_json::parse(*out);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "env"}));
}

TEST(ClaudeApply, AddressOnlyNeedsTokenMember) {
    // An empty key asks for a change of address alone. The token member must exist, but its value
    // is neither checked nor touched, so null is enough.
    auto out = claudeApply(R"({"env":{"ANTHROPIC_AUTH_TOKEN":null}})", "https://b.test", "");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(nlohmann::json::parse(*out)["env"]["ANTHROPIC_BASE_URL"], "https://b.test");
    EXPECT_TRUE(nlohmann::json::parse(*out)["env"]["ANTHROPIC_AUTH_TOKEN"].is_null());

    auto refused = claudeApply(R"({"env":{"ANTHROPIC_BASE_URL":"x"}})", "https://b.test", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "settings.json 里没有 Corvalet 的密钥，无法只更新地址");
}

TEST(ClaudeApply, Refusals) {
    struct Case {
        std::string in, message;
    };
    // An array and a string as env give the same message, while a bad top level has its own. Text
    // after a complete object is refused rather than dropped.
    std::vector<Case> cases = {
        {R"({"env":[]})",
         "settings.json 里的 env \"env\" 不是 JSON 对象：顶层不是 JSON 对象，已停止，没有修改任何文件"},
        {R"({"env":"x"})",
         "settings.json 里的 env \"env\" 不是 JSON 对象：顶层不是 JSON 对象，已停止，没有修改任何文件"},
        {"[1]", "settings.json 不是合法的 JSON 对象，已停止，没有修改任何文件：顶层不是 JSON 对象"},
        {"{} 1", "settings.json 不是合法的 JSON 对象，已停止，没有修改任何文件：对象后面还有多余内容"},
        {"{\"a\":", "settings.json 不是合法的 JSON 对象，已停止，没有修改任何文件：unexpected end of JSON input"},
    };
    for (const auto& c : cases) {
        auto out = claudeApply(c.in, kURL, kKey);
        ASSERT_FALSE(out) << c.in;
        EXPECT_EQ(out.error().text(), c.message);
    }
}

TEST(ClaudeApply, EncodesHtmlCharactersInValues) {
    auto out = claudeApply("", "https://x.test/?a=1&b=<2>", kKey);
    ASSERT_TRUE(out);
    // The doubled backslashes search for the six-character escapes as they stand in the file.
    // Parsing them gives the plain characters back, so the address itself is unchanged.
    EXPECT_NE(out->find("https://x.test/?a=1\\u0026b=\\u003c2\\u003e"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(*out)["env"]["ANTHROPIC_BASE_URL"], "https://x.test/?a=1&b=<2>");
}

struct RestoreCase {
    std::string name;
    std::string before;  // pre-takeover bytes ("" with existed=false: no file)
    // Needed next to before because an empty file and a missing one have the same bytes: the first
    // is restored as empty, the second is deleted.
    bool existed;
};

TEST(ClaudeRestore, UnchangedFileComesBackByteForByte) {
    // Chosen for what parsing and writing again would lose: tabs, CRLF, the mark, the spelling
    // 1.0e+3 and the second A. They come back only if the restore returns the backup bytes
    // themselves.
    std::vector<RestoreCase> cases = {
        {"layout", "{\n\t\"model\":   \"opus\",\n\t\"env\": {\"FOO\": \"bar\"}\n}", true},
        {"bom crlf", "\xEF\xBB\xBF{\r\n  \"a\": 1.0e+3,\r\n  \"b\": \"\xE4\xB8\xAD\"\r\n}\r\n", true},
        {"old managed values", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"old","X":1,"ANTHROPIC_BASE_URL":"http://old"}})",
         true},
        {"duplicate in env", R"({"env":{"A":1,"A":2,"ANTHROPIC_BASE_URL":"u"},"env2":{}})", true},
        {"env null", R"({"env": null, "k": true})", true},
        {"empty env", R"({"env": {}})", true},
        {"empty file", "", true},
        {"whitespace", "  \n", true},
    };
    for (const auto& c : cases) {
        auto applied = claudeApply(c.before, kURL, kKey);
        ASSERT_TRUE(applied) << c.name;
        auto restored = claudeRestore(*applied, c.before, c.existed);
        ASSERT_TRUE(restored) << c.name << ": " << restored.error().text();
        EXPECT_FALSE(restored->Delete) << c.name;
        EXPECT_EQ(restored->Content, c.before) << c.name;
    }
}

TEST(ClaudeRestore, MissingFileTakeoverDeletesOrKeepsUserMembers) {
    auto applied = *claudeApply("", kURL, kKey);
    auto restored = claudeRestore(applied, "", false);
    ASSERT_TRUE(restored);
    // Once the two managed members are gone nothing of the user's is left, and there was no file
    // before, so the file goes too.
    EXPECT_TRUE(restored->Delete);

    auto edited = *parseJSONObject(applied);
    auto env = *edited.sub("env");
    env.setString("MINE", "1");
    edited.setSub("env", env);
    restored = claudeRestore(edited.marshal(), "", false);
    ASSERT_TRUE(restored);
    // A single user member inside env is enough to keep a file that did not exist before the
    // takeover; just the managed members are removed.
    EXPECT_FALSE(restored->Delete);
    EXPECT_EQ(restored->Content, "{\n  \"env\": {\n    \"MINE\": \"1\"\n  }\n}\n");
}

TEST(ClaudeRestore, UserEditSurvivesAndManagedValuesReturn) {
    std::string before = "{\n    \"env\": {\"ANTHROPIC_BASE_URL\": \"http://old\", \"Z\": 1}\n}";
    auto applied = *claudeApply(before, kURL, kKey);
    auto edited = *parseJSONObject(applied);
    // set takes raw JSON text, hence the inner quotes; setString above takes the plain value and
    // quotes it itself.
    edited.set("theme", "\"dark\"");
    auto restored = claudeRestore(edited.marshal(), before, true);
    ASSERT_TRUE(restored);
    // After an edit the old bytes no longer fit, so the result is merged in the two-space layout:
    // the address returns to its old value in its old place, the token, absent from the backup,
    // disappears, and theme stays.
    EXPECT_EQ(
        restored->Content,
        "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://old\",\n    \"Z\": 1\n  },\n  \"theme\": \"dark\"\n}\n");
}

TEST(ClaudeRestore, BrokenBackupAndCurrent) {
    // The current text is valid here, so the prefix of the message tells that the backup is the
    // unreadable one. The second call below swaps the roles and gets no such prefix.
    auto r = claudeRestore("{}", "x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "备份文件不可用：settings.json 不是合法的 JSON 对象，已停止，没有修改任何文件：invalid character 'x' "
              "looking for beginning of value");
    r = claudeRestore("[", "{}", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("settings.json 不是合法的 JSON 对象"));
}

TEST(ClaudeManagedValues, ReadsStringsOnly) {
    struct Case {
        std::string in, url, token;
    };
    // A number or null reads as an empty string, the same as a missing member, and is no error. An
    // env that is not an object is one, as the last check shows.
    std::vector<Case> cases = {
        {R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t"}})", "u", "t"},
        {R"({"env":{"ANTHROPIC_BASE_URL":1,"ANTHROPIC_AUTH_TOKEN":null}})", "", ""},
        {R"({"x":1})", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto m = claudeManagedValues(c.in);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->baseURL, c.url) << c.in;
        EXPECT_EQ(m->token, c.token) << c.in;
    }
    EXPECT_FALSE(claudeManagedValues("{\"env\":3}"));
}

TEST(ClaudeDisk, ListsOtherMembersSorted) {
    // Names inside env get the prefix "env." and are sorted together with the top-level names. The
    // managed token is left out.
    EXPECT_EQ(claudeDisk(R"({"z":1,"env":{"ANTHROPIC_AUTH_TOKEN":"t","B":1,"A":2},"a":2})"),
              (std::vector<std::string>{"a", "env.A", "env.B", "z"}));
    EXPECT_TRUE(claudeDisk("not json").empty());
    EXPECT_TRUE(claudeDisk("").empty());
}

TEST(ClaudeEnforce, ReportsAndRestoresManagedValues) {
    struct Case {
        std::string text;
        std::vector<std::string> ignored;
    };
    // A changed value, a value of the wrong type and a missing member are all reported, the
    // address before the token. The unrelated x never is.
    std::vector<Case> cases = {
        {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.test","ANTHROPIC_AUTH_TOKEN":"cv-secret-1"},"x":1})", {}},
        {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.test","ANTHROPIC_AUTH_TOKEN":"changed"}})",
         {"env.ANTHROPIC_AUTH_TOKEN"}},
        {R"({"env":{"ANTHROPIC_BASE_URL":5}})", {"env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_AUTH_TOKEN"}},
        {R"({"x":1})", {"env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_AUTH_TOKEN"}},
    };
    for (const auto& c : cases) {
        auto out = claudeEnforce(c.text, kURL, kKey);
        ASSERT_TRUE(out) << out.error().text();
        std::vector<std::string> keys;
        for (const auto& i : out->ignored) {
            EXPECT_EQ(i.Path, "~/.claude/settings.json");
            keys.push_back(i.Key);
        }
        EXPECT_EQ(keys, c.ignored) << c.text;
        // Whatever was reported, the returned bytes must hold both managed values again.
        auto m = claudeManagedValues(out->bytes);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->baseURL, kURL);
        EXPECT_EQ(m->token, kKey);
    }
    EXPECT_FALSE(claudeEnforce("{", kURL, kKey));
}

TEST(ClaudeTemplate, LayoutAndTrailingSlash) {
    // Both trailing slashes must go, not just one.
    auto t = claudeTemplate("https://t.test//");
    EXPECT_EQ(t.Path, "~/.claude/settings.json");
    EXPECT_EQ(t.Language, "json");
    EXPECT_EQ(t.Template,
              "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://t.test\",\n    \"ANTHROPIC_AUTH_TOKEN\": \"" +
                  std::string(kClaudeTemplateToken) + "\"\n  }\n}\n");
    EXPECT_TRUE(ValidateJSON(t.Template));
}

}  // namespace
}  // namespace corvalet::toolcfg
