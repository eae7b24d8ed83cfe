/*
 * Checks a JSON object editor that keeps names in their order and values as the raw text they were
 * read from, so that editing one member leaves the others as the user wrote them. Parsing is
 * tested first, with its leniency for empty input and the exact text of its refusals, then the
 * edits, nested objects, comparison and string quoting that work on a parsed object. Where a
 * second opinion helps, nlohmann's parser and printer serve as the reference.
 */
#include "toolcfg/jsonedit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvalet::toolcfg {
namespace {

TEST(ParseJSONObject, EmptyInputsAreEmptyObjects) {
    // The bytes EF BB BF are a UTF-8 byte order mark. An empty or blank file counts as an object
    // without members, with or without the mark, so a tool file in that state can still be edited.
    for (std::string_view in :
         {std::string_view(""), std::string_view("  \n\t "), std::string_view("\xEF\xBB\xBF"),
          std::string_view("\xEF\xBB\xBF  \r\n"), std::string_view("{}"), std::string_view(" { } ")}) {
        auto obj = parseJSONObject(in);
        ASSERT_TRUE(obj) << in << ": " << obj.error().text();
        EXPECT_EQ(obj->len(), 0u) << in;
    }
}

TEST(ParseJSONObject, KeepsRawValuesAndOrder) {
    std::string in = "\xEF\xBB\xBF{ \"b\" : 1.0e+3 ,\"a\":[1, 2 ,{\"x\" :null}], \"c\": \"\\u00e9\\n中\" }\n";
    auto obj = parseJSONObject(in);
    ASSERT_TRUE(obj) << obj.error().text();
    EXPECT_EQ(obj->keys, (std::vector<std::string>{"b", "a", "c"}));
    // The number keeps its spelling instead of becoming 1000, and the escape in "c" stays an
    // escape. Compact output removes only the space around names and values, leaving "[1, 2 ,{"
    // untouched inside the value; marshal lays nested values out anew with two spaces and adds a
    // final newline.
    EXPECT_EQ(obj->get("b"), "1.0e+3");
    EXPECT_EQ(obj->get("a"), "[1, 2 ,{\"x\" :null}]");
    EXPECT_EQ(obj->get("c"), "\"\\u00e9\\n中\"");
    EXPECT_EQ(obj->marshalCompact(), "{\"b\":1.0e+3,\"a\":[1, 2 ,{\"x\" :null}],\"c\":\"\\u00e9\\n中\"}");
    EXPECT_EQ(obj->marshal(),
              "{\n  \"b\": 1.0e+3,\n  \"a\": [\n    1,\n    2,\n    {\n      \"x\": null\n    }\n  ],\n  \"c\": "
              "\"\\u00e9\\n中\"\n}\n");
}

TEST(ParseJSONObject, DuplicateNamesKeepFirstPositionAndLastValue) {
    auto obj = parseJSONObject(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(obj);
    // The name "a" keeps index 0 although its value comes from the third member.
    EXPECT_EQ(obj->keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(obj->get("a"), "3");
}

TEST(ParseJSONObject, EscapedNamesAreDecoded) {
    auto obj = parseJSONObject(R"({"\u0041":1,"A":2})");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->keys, (std::vector<std::string>{"A"}));
    EXPECT_EQ(obj->get("A"), "2");
}

struct BadCase {
    std::string input;
    std::string message;
};

TEST(ParseJSONObject, Refusals) {
    // Well-formed input of the wrong shape gets a message in Chinese, while a syntax error names
    // the offending character and the place in English. In "01" the number ends after the 0, so
    // the 1 is reported as following a finished value. A top-level null is refused here, although
    // a null member reads as an empty object in sub.
    std::vector<BadCase> cases = {
        {"[]", "顶层不是 JSON 对象"},
        {"\"text\"", "顶层不是 JSON 对象"},
        {"42", "顶层不是 JSON 对象"},
        {"null", "顶层不是 JSON 对象"},
        {"{} {}", "对象后面还有多余内容"},
        {"{\"a\":1} x", "对象后面还有多余内容"},
        {"{1:2}", "对象的键不是字符串"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"{", "unexpected end of JSON input"},
        {"{\"a\":1", "unexpected end of JSON input"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        {"{\"a\":[1,]}", "invalid character ']' looking for beginning of value"},
        {"{\"a\":01}", "invalid character '1' after object key:value pair"},
        {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')"},
        {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
        {"{\"a\":\"\\x\"}", "invalid character 'x' in string escape code"},
        {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
        {"{\"a\":1}]", "对象后面还有多余内容"},
        {"{]", "invalid character ']' looking for beginning of object key string"},
    };
    for (const auto& c : cases) {
        auto obj = parseJSONObject(c.input);
        ASSERT_FALSE(obj) << c.input;
        EXPECT_EQ(obj.error().text(), c.message) << c.input;
    }
}

TEST(ParseJSONObject, AgreesWithNlohmannOnValidity) {
    // Each input has an object at the top, because nlohmann also accepts arrays and scalars there
    // and the two would rightly differ. Half are valid; the others have a lone minus, a trailing
    // comma, a missing comma and a raw tab inside a string.
    std::vector<std::string> inputs = {
        R"({"a":[1,2,[3,[4,{}]]],"b":{"c":{"d":[]}}})",
        R"({"n":-0.5E-7})",
        R"({"n":-})",
        R"({"s":"\ud83d\ude00"})",
        R"({"a":{"b":1,}})",
        R"({"a":[1 2]})",
        R"({"a":"tab	in"})",
        R"({"a":true,"b":false,"c":null})",
    };
    for (const auto& in : inputs) {
        bool ours = parseJSONObject(in).has_value();
        bool theirs = nlohmann::json::accept(in);
        EXPECT_EQ(ours, theirs) << in;
    }
}

TEST(ParseJSONObject, NestingIsLimited) {
    // The surrounding object adds one level: 9999 brackets make 10000 levels and pass, 10001 make
    // 10002 and fail. The bound keeps hostile or broken input from nesting without end.
    auto nested = [](std::size_t depth) { return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    auto ok = parseJSONObject(nested(9999));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->get("a").size(), 2u * 9999);
    auto deep = parseJSONObject(nested(10001));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "exceeded max depth");
}

TEST(JsonObject, EditsKeepOrder) {
    auto obj = *parseJSONObject(R"({"a":1,"b":2,"c":3})");
    // Setting an existing name changes it in place, a new name goes to the end, and deleting an
    // absent one does nothing.
    obj.setString("b", "x");
    obj.setString("d", "y");
    obj.del("a");
    obj.del("missing");
    EXPECT_EQ(obj.marshalCompact(), R"({"b":"x","c":3,"d":"y"})");
    EXPECT_TRUE(obj.has("c"));
    EXPECT_FALSE(obj.has("a"));
    EXPECT_EQ(obj.len(), 3u);
}

TEST(JsonObject, SubObjects) {
    auto obj = *parseJSONObject(R"({"env": { "A" : "1" }, "n": null, "arr": [1], "s": "x"})");
    auto env = obj.sub("env");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->get("A"), "\"1\"");
    // A null or absent member reads as an empty object, so callers can add to it directly; another
    // type is an error that names the member.
    EXPECT_EQ(obj.sub("n")->len(), 0u);
    EXPECT_EQ(obj.sub("missing")->len(), 0u);
    auto arr = obj.sub("arr");
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().text(), "\"arr\" 不是 JSON 对象：顶层不是 JSON 对象");
    env->setString("B", "2");
    // Storing the sub-object replaces its raw text with compact output, so the spaces of the
    // original "env" are gone while its order stays.
    obj.setSub("env", *env);
    EXPECT_EQ(obj.get("env"), R"({"A":"1","B":"2"})");
}

TEST(JsonObject, SameAsIgnoresLayoutOnly) {
    auto a = *parseJSONObject("{\"a\": [1, 2], \"b\": {\"c\" : \"x y\"}}");
    auto b = *parseJSONObject("{\n\"a\":[1,2],\"b\":{\"c\":\"x y\"}}");
    // The extra space sits inside a string and is therefore content, not layout. The object after
    // it has the same members in another order, which also counts as different.
    auto c = *parseJSONObject("{\"a\":[1,2],\"b\":{\"c\":\"x  y\"}}");
    auto d = *parseJSONObject("{\"b\":{\"c\":\"x y\"},\"a\":[1,2]}");
    EXPECT_TRUE(a.sameAs(b));
    EXPECT_FALSE(a.sameAs(c));
    EXPECT_FALSE(a.sameAs(d));
}

TEST(JsonQuote, Escapes) {
    struct Case {
        std::string in, out;
    };
    // Besides what JSON demands, the characters <, > and & and the separators U+2028 and U+2029
    // are escaped. Other non-ASCII text passes through, and so does the lone byte FF, which is not
    // valid UTF-8 and must still survive the round trip.
    std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
        {"中文é", "\"中文é\""},
        {"\xff", "\"\xff\""},
        {"/", "\"/\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
        EXPECT_EQ(rawString(jsonQuote(c.in)).value_or("<none>"), c.in);
    }
}

TEST(RawString, OnlyStrings) {
    EXPECT_EQ(rawString("\"a\\u00e9\"").value_or("?"), "a\xC3\xA9");
    // The two escapes are a surrogate pair and must join into one four-byte UTF-8 character.
    EXPECT_EQ(rawString("\"\\ud83d\\ude00\"").value_or("?"), "\xF0\x9F\x98\x80");
    EXPECT_FALSE(rawString("null"));
    EXPECT_FALSE(rawString("1"));
    EXPECT_FALSE(rawString("\"open"));
    EXPECT_FALSE(rawString("\"a\" \"b\""));
}

TEST(IndentJSON, MatchesNlohmannLayout) {
    // The braces, colon and comma inside the string must not cause line breaks, and empty
    // containers stay on one line. The ordered variant of nlohmann's type keeps the member order,
    // and its dump has no final newline, unlike marshal.
    std::string in = R"({"a":{},"b":[],"c":[{"d":[1,{"e":null}]}],"f":"x:,{y}"})";
    EXPECT_EQ(indentJSON(in), nlohmann::ordered_json::parse(in).dump(2));
}

}  // namespace
}  // namespace corvalet::toolcfg
