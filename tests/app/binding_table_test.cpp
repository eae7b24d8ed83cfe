/*
 * Calls small sample handlers through a BindingTable and compares what comes back. A call decodes
 * a JSON array into the handler's C++ parameters, runs it and turns its value, error or exception
 * into a CallOutcome, whose kind tells how the call ended and whose toJson is the page's answer.
 * callFromText carries the same exchange as JSON text. Every test builds its own table, so a name
 * added or replaced in one does not reach another.
 */
#include "app/binding_table.h"

#include <gtest/gtest.h>

namespace corvalet::app {
namespace {
using nlohmann::json;
using Kind = CallOutcome::Kind;

struct Record {
    std::string Name;
    int Count = 0;
};
// Found by argument-dependent lookup, so it must stay in Record's namespace for the table to
// encode a returned Record.
void to_json(json& j, const Record& r) { j = json{{"name", r.Name}, {"count", r.Count}}; }

BindingTable sampleTable() {
    BindingTable t;
    t.add("Nothing", [] {});
    t.add("Text", [] { return std::string("1.0.8"); });
    t.add("Echo",
          [](std::string s, int n, bool b, std::vector<std::string> list, std::map<std::string, std::string> files) {
              return json{{"s", s}, {"n", n}, {"b", b}, {"list", list}, {"files", files}};
          });
    t.add("Record", [] { return Record{"x", 2}; });
    t.add("Fails", []() -> base::Status { return base::fail("只能打开 http/https 链接"); });
    t.add("Succeeds", []() -> base::Status { return {}; });
    // The two returns have different types; the declared Result lets both convert.
    t.add("ValueOrError", [](bool ok) -> base::Result<Record> {
        if (!ok) return base::fail("失败了");
        return Record{"ok", 1};
    });
    t.add("Throws", []() -> int { throw std::runtime_error("boom"); });
    return t;
}

TEST(BindingTable, EncodesResultsAndErrorsAsThePageExpects) {
    auto t = sampleTable();
    struct Case {
        const char* method;
        json args;
        Kind kind;
        json answer;
    } cases[] = {
        {"Nothing", json::array(), Kind::Resolved, json::object()},
        {"Text", json::array(), Kind::Resolved, {{"result", "1.0.8"}}},
        {"Record", json::array(), Kind::Resolved, {{"result", {{"name", "x"}, {"count", 2}}}}},
        {"Fails", json::array(), Kind::Rejected, {{"error", "只能打开 http/https 链接"}}},
        {"Succeeds", json::array(), Kind::Resolved, json::object()},
        {"ValueOrError", json::array({true}), Kind::Resolved, {{"result", {{"name", "ok"}, {"count", 1}}}}},
        // A method that returns a value and an error gives only the error when it fails.
        {"ValueOrError", json::array({false}), Kind::Rejected, {{"error", "失败了"}}},
        {"Throws", json::array(), Kind::Rejected, {{"error", "boom"}}},
        {"Missing", json::array(), Kind::UnknownMethod, {{"error", "unknown method"}}},
    };
    // toJson gives a handler's failure and an unbound name the same shape, an object with "error",
    // so the kind is checked apart from the JSON.
    for (const auto& c : cases) {
        auto out = t.call(c.method, c.args);
        EXPECT_EQ(out.kind, c.kind) << c.method;
        EXPECT_EQ(out.toJson(), c.answer) << c.method;
    }
}

TEST(BindingTable, DecodesArgumentsInOrder) {
    auto t = sampleTable();
    // The last argument is one pair of key and value, which becomes a JSON object and decodes into
    // the std::map; its key must come back unchanged.
    json args = json::array({"a", 3, true, json::array({"x", "y"}), json{{"~/.codex/config.toml", "model = 1\n"}}});
    auto out = t.call("Echo", args);
    // Stops on a failed call, because the lines below dereference the result.
    ASSERT_EQ(out.kind, Kind::Resolved) << out.error;
    EXPECT_EQ((*out.result)["s"], "a");
    EXPECT_EQ((*out.result)["n"], 3);
    EXPECT_EQ((*out.result)["list"], json::array({"x", "y"}));
    EXPECT_EQ((*out.result)["files"]["~/.codex/config.toml"], "model = 1\n");
}

TEST(BindingTable, RejectsArgumentsThatDoNotDecode) {
    auto t = sampleTable();
    for (json bad : {json::array({1, 3, true, json::array(), json::object()}),      // number for text
                     json::array({"a", "3", true, json::array(), json::object()}),  // text for number
                     json::array({"a"}),                                            // too few
                     json::object()}) {                                             // not an array
        auto out = t.call("Echo", bad);
        EXPECT_EQ(out.kind, Kind::BadArguments) << bad.dump();
        EXPECT_FALSE(out.error.empty());
    }
    // The count must match exactly: one value for a handler without parameters is refused, not
    // dropped.
    EXPECT_EQ(t.call("Nothing", json::array({1})).kind, Kind::BadArguments);
}

TEST(BindingTable, TextTransportCarriesTheSameAnswers) {
    auto t = sampleTable();
    EXPECT_EQ(json::parse(t.callFromText(R"({"method":"Text","args":[]})")), json({{"result", "1.0.8"}}));
    // Missing args count as an empty list, so the handler runs and its own error comes back.
    EXPECT_EQ(json::parse(t.callFromText(R"({"method":"Fails"})")), json({{"error", "只能打开 http/https 链接"}}));
    // Text that does not parse yields an answer with an error, not an exception.
    EXPECT_TRUE(json::parse(t.callFromText("not json")).contains("error"));
}

// Two handlers for one name would leave the page talking to whichever was bound last.
TEST(BindingTable, RefusesANameThatIsAlreadyBound) {
    auto t = sampleTable();
    EXPECT_THROW(t.add("Text", [] { return std::string("other"); }), std::logic_error);
    EXPECT_EQ(t.call("Text", json::array()).toJson(), json({{"result", "1.0.8"}})) << "the first handler stays";
}

// A test host may answer a bound method its own way, but not invent one.
TEST(BindingTable, ReplacesOnlyABoundMethod) {
    auto t = sampleTable();
    t.replace("Text", [] { return std::string("windows"); });
    EXPECT_EQ(t.call("Text", json::array()).toJson(), json({{"result", "windows"}}));
    EXPECT_THROW(t.replace("Missing", [] { return 1; }), std::logic_error);
    // The refused replace must not leave an entry behind.
    EXPECT_FALSE(t.has("Missing"));
}

}  // namespace
}  // namespace corvalet::app
