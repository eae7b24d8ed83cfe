#include "platform/page_origin.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/open_url.h"

namespace corvalet::platform {
namespace {

// Addresses relative to this platform's app origin ("corvalet://app" with WebKitGTK,
// "https://corvalet.localhost" with WebView2), so that one table checks both.
std::string app(std::string_view rest) { return std::string(kAppOrigin) + std::string(rest); }

TEST(PageOrigin, OnlyTheAppSchemeAndHostAreTheEmbeddedPage) {
    struct Case {
        std::string uri;
        bool app;
    };
    const Case cases[] = {
        {app("/"), true},
        {app(""), true},
        {app("/index.html?x=1#/settings"), true},
        {app("?x"), true},
        {app("#top"), true},
        {app(".example.com/"), false},
        {app(":8080/"), false},
        {app("@127.0.0.1/"), false},
        {app("x/"), false},
        {"corvalet://other/", false},
        {"corvalet:app/", false},
        {"https://corvalet.localhostx/", false},
        {"http://corvalet.localhost/", false},
        {"http://127.0.0.1:8080/", false},
        {"https://app/", false},
        {"about:blank", false},
        {"data:text/html,<p>x</p>", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAppPage(c.uri), c.app) << c.uri;
    EXPECT_EQ(kAppStartURL, app("/"));
}

TEST(PageOrigin, NavigationsShowTheAppOpenClickedWebLinksAndRefuseTheRest) {
    struct Case {
        std::string uri;
        bool clicked;
        bool newWindow;
        Navigation expected;
    };
    const Case cases[] = {
        {app("/"), false, false, Navigation::Show},
        {app("/#/keys"), true, false, Navigation::Show},
        // A script, a redirect or a dropped link never takes the view elsewhere.
        {"https://example.com/", false, false, Navigation::Refuse},
        {"http://127.0.0.1:9/", false, false, Navigation::Refuse},
        // A link the user clicked goes to the browser, in the view or as a new window.
        {"https://example.com/", true, false, Navigation::OpenInBrowser},
        {"http://example.com/", true, true, Navigation::OpenInBrowser},
        // The same rule as the page's OpenURL: other schemes, or capitals, open nothing.
        {"HTTPS://example.com/", true, false, Navigation::Refuse},
        {"file:///etc/passwd", true, false, Navigation::Refuse},
        {"javascript:alert(1)", true, false, Navigation::Refuse},
        // The app never opens a second window of itself.
        {app("/"), true, true, Navigation::Refuse},
        {"about:blank", false, true, Navigation::Refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judgeNavigation(c.uri, c.clicked, c.newWindow), c.expected)
            << c.uri << " clicked=" << c.clicked << " newWindow=" << c.newWindow;
    }
}

TEST(PageOrigin, TheBrowserRuleIsTheExactLowerCaseWebSchemes) {
    EXPECT_TRUE(opensInBrowser("https://x"));
    EXPECT_TRUE(opensInBrowser("http://"));
    EXPECT_FALSE(opensInBrowser("Http://x"));
    EXPECT_FALSE(opensInBrowser("ftp://x"));
    EXPECT_FALSE(opensInBrowser(" https://x"));
}

}  // namespace
}  // namespace corvalet::platform
