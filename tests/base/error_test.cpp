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

std::string run(const FormatCase& c) {
    switch (c.args.size()) {
        case 0: return format(c.tmpl, {});
        case 1: return format(c.tmpl, {c.args[0]});
        case 2: return format(c.tmpl, {c.args[0], c.args[1]});
        default: return format(c.tmpl, {c.args[0], c.args[1], c.args[2]});
    }
}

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
    int h = CV_TRY(half(n));
    return CV_TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "3 不是偶数");
}

}  // namespace
}  // namespace corvalet::base
