// Which WebView2 runtime versions the window accepts, and how an installed runtime's folder
// names its version.

#include "platform/webview2_runtime.h"

#include <gtest/gtest.h>

namespace corvalet::platform {
namespace {

TEST(WebView2Runtime, OnlyFourPartVersionsFromTheMinimumBuildAreUsable) {
    struct Case {
        const char* version;
        bool usable;
    };
    const Case cases[] = {
        {"120.0.2210.91", true}, {"86.0.1150.0", true},  // exactly the minimum build
        {"86.0.1149.99", false},                         // one below it
        {"200.0.99999.1", true}, {"120.0.2210", false}, {"120.0.2210.91.1", false}, {"120.0.x.91", false},
        {"120..2210.91", false}, {"", false},           {"0.0.0.0", false},         {"120.0.2210.91 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(webView2VersionUsable(c.version), c.usable) << c.version;
}

TEST(WebView2Runtime, TheInstalledFolderNamesTheVersion) {
    EXPECT_EQ(webView2VersionFromFolder("C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91"),
              "120.0.2210.91");
    EXPECT_EQ(webView2VersionFromFolder("C:\\运行时\\121.0.2277.83\\"), "121.0.2277.83");
    EXPECT_EQ(webView2VersionFromFolder("C:/x/122.0.1.2"), "122.0.1.2");
    EXPECT_EQ(webView2VersionFromFolder("123.0.0.1"), "123.0.0.1");
}

}  // namespace
}  // namespace corvalet::platform
