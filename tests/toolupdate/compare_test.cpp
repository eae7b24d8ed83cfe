/*
 * Checks how two version texts are ordered and which texts are refused. A table of single cases is
 * extended with the neighbours of one ascending list, and one loop then compares them all,
 * expecting -1, 0 or 1. Refused texts must give an error instead of an order.
 */
#include "toolupdate/compare.h"

#include <gtest/gtest.h>

namespace corvalet::toolupdate {
namespace {

TEST(Compare, Precedence) {
    struct Case {
        std::string a, b;
        int want;
    };
    // Numeric parts compare as numbers, so 1.10.0 is above 1.9.9 and "-10" above "-9"; a numeric
    // pre-release part is below a letter one. A leading "v" and the build text after "+" do not
    // count.
    std::vector<Case> cases = {
        {"2.1.0-beta.2", "2.1.0", -1}, {"1.10.0", "1.9.9", 1},     {"v1.2.3", "1.2.3", 0},
        {"1.2.3+build.5", "1.2.3", 0}, {"1.2.3-1", "1.2.3-a", -1}, {"1.2.3-10", "1.2.3-9", 1},
        {"0.0.1", "0.1.0", -1},
    };
    std::vector<std::string> order = {"2.0.0-alpha", "2.0.0-alpha.1", "2.0.0-alpha.beta",
                                      "2.0.0-beta",  "2.0.0-rc.1",    "2.0.0"};
    // Each neighbouring pair is added both ways: six entries make five pairs, hence ten more
    // cases.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        cases.push_back({order[i], order[i + 1], -1});
        cases.push_back({order[i + 1], order[i], 1});
    }
    for (const auto& c : cases) EXPECT_EQ(Compare(c.a, c.b).value(), c.want) << c.a << " vs " << c.b;
}

TEST(Compare, InvalidTexts) {
    for (const char* bad : {"", "1.2", "1.2.3.4", "V1.2.3", "1.2.3-", "x1.2.3", "1.2.3 "}) {
        auto r = Compare(bad, "1.0.0");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "无效版本号");
    }
    // Well formed, but the first part is larger than the greatest unsigned 64-bit value,
    // 18446744073709551615, so it is refused rather than wrapped.
    EXPECT_FALSE(Compare("99999999999999999999.0.0", "1.0.0"));
}

}  // namespace
}  // namespace corvalet::toolupdate
