/*
 * Checks how errors are worded and carried: format and errorf fill templates, and Result holds
 * either a value or an Error. The small helper functions fail on chosen inputs, so the tests can
 * follow an error through CV_TRY. The remaining tests pin the behaviour shared with std::expected,
 * including conversion in both directions and copies of Result<bool>.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvalet::base {
namespace {

struct FormatCase {
    const char* name;
    std::string tmpl;
    std::vector<FormatArg> args;
    std::string want;
};

// The arguments are passed to format as a braced list, whose length is fixed at compile time, so
// each count is written out. A case can carry at most three.
std::string run(const FormatCase& c) {
    switch (c.args.size()) {
        case 0:
            return format(c.tmpl, {});
        case 1:
            return format(c.tmpl, {c.args[0]});
        case 2:
            return format(c.tmpl, {c.args[0], c.args[1]});
        default:
            return format(c.tmpl, {c.args[0], c.args[1], c.args[2]});
    }
}

// A verb without an argument stays in the text, and an unknown verb uses none up: "%x %s" with "y"
// gives "%x y".
TEST(Format, FillsEachVerb) {
    const std::vector<FormatCase> cases = {
        {"wrap", "写入失败：%w", {Error("disk full")}, "写入失败：disk full"},
        {"value number", "%v 个", {42}, "42 个"},
        {"value bool", "%v", {true}, "true"},
        {"quoted", "name %q", {"a\"b\\c\n"}, "name \"a\\\"b\\\\c\\n\""},
        {"quoted control", "%q", {std::string("\x01", 1)}, "\"\\x01\""},
        {"text and number", "%s=%d", {"n", -7}, "n=-7"},
        {"percent", "100%% %s", {"done"}, "100% done"},
        {"missing argument kept", "%s and %s", {"one"}, "one and %s"},
        {"unknown verb kept", "%x %s", {"y"}, "%x y"},
        {"trailing percent", "50%", {}, "50%"},
        {"non-ascii untouched", "本地状态文件 %s 已损坏", {"/tmp/状态.json"}, "本地状态文件 /tmp/状态.json 已损坏"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c), c.want) << c.name;
}

Result<int> half(int n) {
    if (n % 2) return fail(errorf("%d 不是偶数", {n}));
    return n / 2;
}

Result<int> quarter(int n) {
    // On an error CV_TRY returns it from quarter at once; otherwise it yields the value.
    int h = CV_TRY(half(n));
    return CV_TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    // 6 halves to 3, and the second call then fails on 3, so the message names 3 and not 6.
    auto r = quarter(6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "3 不是偶数");
}

struct Pair {
    std::string name;
    int count = 0;
};

Result<Pair> pairOf(bool ok) {
    if (!ok) return fail("没有");
    return Pair{"甲", 2};
}

// The thin class keeps what std::expected gives: values, errors, comparisons, conversions.
TEST(Result, BehavesAsExpected) {
    Status ok;
    EXPECT_TRUE(ok);
    Status bad = fail("坏了");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error("坏了"));
    // An error compares equal to an std::unexpected holding the same Error, without unpacking.
    EXPECT_EQ(bad, std::unexpected(Error("坏了")));

    Result<int> five = 5;
    EXPECT_EQ(five, 5);
    EXPECT_EQ(*five, 5);
    EXPECT_EQ(Result<int>(fail("x")).value_or(7), 7);
    EXPECT_EQ(pairOf(true)->name, "甲");
    EXPECT_EQ(pairOf(false).error().text(), "没有");

    std::expected<int, Error> plain = 3;
    Result<int> fromPlain = plain;
    EXPECT_EQ(fromPlain, 3);
    std::expected<int, Error> back = fromPlain;
    EXPECT_EQ(back, 3);
    EXPECT_EQ(Result<int>(4), Result<int>(4));
}

// A copy of a Result<bool> is that Result, never a Result holding whether the first had a value.
TEST(Result, CopiesOfBoolResultsKeepTheirError) {
    Result<bool> failed = fail("读不到");
    Result<bool> copy = failed;
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().text(), "读不到");
    Result<bool> no = false;
    Result<bool> noCopy(no);
    // The result itself is true because it holds a value; the value is false. Testing only the
    // result would mix up "no" with "could not tell".
    ASSERT_TRUE(noCopy);
    EXPECT_FALSE(*noCopy);
}

}  // namespace
}  // namespace corvalet::base
