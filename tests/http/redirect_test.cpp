// The redirect rules shared by the platform clients (the Windows client follows redirects itself).

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "platform/http_client_internal.h"
#include "support/http_test_server.h"

namespace corvalet::platform {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

TEST(ResolveRedirect, Table) {
    struct Case {
        const char* base;
        const char* location;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"http://a.test:8080/x/y?q=1", "/end", "http://a.test:8080/end"},
        {"http://a.test:8080/x/y?q=1", "z", "http://a.test:8080/x/z"},
        {"http://a.test:8080/x/y", "?p=2", "http://a.test:8080/x/y?p=2"},
        {"http://a.test", "z", "http://a.test/z"},
        {"http://a.test?q", "/z", "http://a.test/z"},
        {"https://a.test/x", "//b.test/y", "https://b.test/y"},
        {"https://a.test/x", "HTTP://b.test/y#frag", "HTTP://b.test/y"},
        {"https://a.test/x", "  /trimmed  ", "https://a.test/trimmed"},
        {"https://a.test/x", "ftp://b.test/y", std::nullopt},
        {"https://a.test/x", "javascript:alert(1)", std::nullopt},
        {"https://a.test/x", "", std::nullopt},
        {"not a url", "/x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::resolveRedirect(c.base, c.location), c.want) << c.base << " + " << c.location;
    }
}

// followRedirects driven by single exchanges of the real client with redirects switched off.
class FollowRedirects : public ::testing::Test {
protected:
    HttpResult send(const HttpRequest& request, HttpClientOptions options = {}) {
        auto once = makeHttpClient({.redirects = RedirectPolicy::Never});
        return detail::followRedirects(request, options,
                                       [&](const HttpRequest& hop) { return once->send(base::Context::background(), hop); });
    }
};

TEST_F(FollowRedirects, MethodsHeadersAndFinalURL) {
    std::vector<TestRequest> atOther;
    HttpTestServer other([&](const TestRequest& r) {
        atOther.push_back(r);
        return TestResponse::text(200, r.method + " " + r.body);
    });
    std::vector<TestRequest> seen;
    HttpTestServer server([&](const TestRequest& r) {
        seen.push_back(r);
        if (r.path == "/303") return TestResponse::redirect(303, "/end");
        if (r.path == "/307") return TestResponse::redirect(307, "end");
        if (r.path == "/away") return TestResponse::redirect(302, other.url() + "/there");
        return TestResponse::text(200, r.method + " " + r.body);
    });
    HttpHeaders headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};

    auto seeOther = send(HttpRequest{.method = "POST", .url = server.url() + "/303", .headers = headers, .body = "{}"});
    ASSERT_TRUE(seeOther) << seeOther.error().message;
    EXPECT_EQ(seeOther->body, "GET ");
    EXPECT_EQ(seeOther->finalURL, server.url() + "/end");
    EXPECT_EQ(seen.back().header("Content-Type"), "");
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer secret");

    auto keep = send(HttpRequest{.method = "POST", .url = server.url() + "/307", .headers = headers, .body = "{}"});
    ASSERT_TRUE(keep) << keep.error().message;
    EXPECT_EQ(keep->body, "POST {}");
    EXPECT_EQ(keep->finalURL, server.url() + "/end");

    auto away = send(HttpRequest{.url = server.url() + "/away", .headers = headers});
    ASSERT_TRUE(away) << away.error().message;
    EXPECT_EQ(away->finalURL, other.url() + "/there");
    ASSERT_EQ(atOther.size(), 1u);
    EXPECT_EQ(atOther[0].header("Authorization"), "");

    auto never = send(HttpRequest{.url = server.url() + "/away"}, HttpClientOptions{.redirects = RedirectPolicy::Never});
    ASSERT_TRUE(never);
    EXPECT_EQ(never->status, 302);
    EXPECT_EQ(atOther.size(), 1u);
}

TEST_F(FollowRedirects, TooManyAndLaterFailures) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/loop") return TestResponse::redirect(302, "/loop");
        if (r.path == "/broken") return TestResponse::redirect(302, "/reset");
        return TestResponse::reset();
    });
    auto loop = send(HttpRequest{.url = server.url() + "/loop"}, HttpClientOptions{.maxRedirects = 3});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpFailure::Kind::Transport);
    EXPECT_EQ(server.requestCount(), 4);

    auto broken = send(HttpRequest{.url = server.url() + "/broken"});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().mayHaveReachedServer);
}

}  // namespace
}  // namespace corvalet::platform
