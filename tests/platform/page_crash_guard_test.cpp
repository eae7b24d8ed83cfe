#include "platform/page_crash_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalet::platform {
namespace {

using namespace std::chrono_literals;

// Crashes at these seconds from a start, and for each whether the page is loaded again.
TEST(PageCrashGuard, ReloadsAFewTimesThenGivesWayToTheErrorPage) {
    struct Case {
        const char* name;
        std::vector<int> at;
        std::string reloads;  // one letter per crash: R reload, E error page
    };
    const Case cases[] = {
        {"one crash", {0}, "R"},
        {"three in a minute", {0, 10, 20}, "RRR"},
        {"a fourth in the same minute", {0, 10, 20, 30}, "RRRE"},
        {"a loop: every second", {0, 1, 2, 3, 4, 5}, "RRREEE"},
        {"spread over hours", {0, 100, 200, 300, 400}, "RRRRR"},
        {"the oldest leaves the minute", {0, 30, 40, 59, 60}, "RRRER"},
        {"still in a loop a minute later", {0, 1, 2, 3, 61, 62, 63, 64}, "RRRERRRE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageCrashGuard guard;
        const auto start = PageCrashGuard::Clock::time_point{} + 1000h;
        std::string got;
        for (int second : c.at) got += guard.reloadAfterCrash(start + std::chrono::seconds(second)) ? 'R' : 'E';
        EXPECT_EQ(got, c.reloads);
    }
}

TEST(PageCrashGuard, LimitsAreTheCallersToChoose) {
    PageCrashGuard guard({.reloads = 1, .period = 5s});
    const auto t = PageCrashGuard::Clock::time_point{} + 1h;
    EXPECT_TRUE(guard.reloadAfterCrash(t));
    EXPECT_FALSE(guard.reloadAfterCrash(t + 4s));
    EXPECT_TRUE(guard.reloadAfterCrash(t + 5s));
}

// The page for the loop is the shell's own: no script, nothing fetched, in both themes.
TEST(PageCrashGuard, TheErrorPageIsStatic) {
    auto page = crashLoopPage();
    EXPECT_EQ(page.mimeType, "text/html; charset=utf-8");
    EXPECT_NE(page.bytes.find("页面多次意外退出"), std::string_view::npos);
    EXPECT_NE(page.bytes.find("prefers-color-scheme: dark"), std::string_view::npos);
    EXPECT_EQ(page.bytes.find("<script"), std::string_view::npos);
    EXPECT_EQ(page.bytes.find("http"), page.bytes.find("http-equiv")) << "nothing is fetched from anywhere";
    EXPECT_TRUE(kCrashLoopPagePath.starts_with("/"));
}

}  // namespace
}  // namespace corvalet::platform
