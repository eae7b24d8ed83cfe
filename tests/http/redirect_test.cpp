// The redirect rules shared by the platform clients, which both follow redirects through them.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/http_client.h"
#include "platform/http_client_internal.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#ifndef CORVALET_TEST_SERVER_NO_TLS
#include "support/test_pki.h"
#endif

namespace corvalet::platform {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// Checks redirect handling at three levels: resolving a Location value against a base URL, the hop
// loop in detail::followRedirects, and a whole client made with RedirectPolicy::Follow. The hop
// loop gets each answer from a callback that performs one exchange, so the tests feed it either
// from a real client that doesn't follow redirects or from a lambda with scripted answers. Where
// servers are used, their handlers record or count the requests that arrive, and the assertions
// compare those records with the result the caller got. Several of these counts build on earlier
// sends in the same test, so the order of the sends matters.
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
    // The options go only to followRedirects. The inner client is fixed to Never, because a client
    // that followed redirects itself would hide the 3xx answers from the loop under test.
    HttpResult send(const HttpRequest& request, HttpClientOptions options = {}) {
        auto once = makeHttpClient({.redirects = RedirectPolicy::Never});
        return detail::followRedirects(
            request, options, [&](const HttpRequest& hop) { return once->send(base::Context::background(), hop); });
    }
};

TEST_F(FollowRedirects, MethodsHeadersAndFinalURL) {
    // Declared before the server whose handler appends to it, so that it is destroyed after that
    // server. In the same way `other` has to exist before `server`, whose handler asks for its
    // URL.
    std::vector<TestRequest> atOther;
    HttpTestServer other([&](const TestRequest& r) {
        atOther.push_back(r);
        return TestResponse::text(200, r.method + " " + r.body);
    });
    std::vector<TestRequest> seen;
    HttpTestServer server([&](const TestRequest& r) {
        seen.push_back(r);
        if (r.path == "/303") return TestResponse::redirect(303, "/end");
        // This location has no leading slash, so it also exercises relative resolution: "end"
        // against /307 becomes /end.
        if (r.path == "/307") return TestResponse::redirect(307, "end");
        if (r.path == "/away") return TestResponse::redirect(302, other.url() + "/there");
        return TestResponse::text(200, r.method + " " + r.body);
    });
    HttpHeaders headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};

    auto seeOther = send(HttpRequest{.method = "POST", .url = server.url() + "/303", .headers = headers, .body = "{}"});
    ASSERT_TRUE(seeOther) << seeOther.error().message;
    // The handler echoes method, space and body, so "GET " with nothing after the space shows that
    // the 303 changed the method and dropped the body together.
    EXPECT_EQ(seeOther->body, "GET ");
    EXPECT_EQ(seeOther->finalURL, server.url() + "/end");
    // Content-Type described the dropped body and goes with it. Authorization stays, since /end is
    // on the same origin.
    EXPECT_EQ(seen.back().header("Content-Type"), "");
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer secret");

    auto keep = send(HttpRequest{.method = "POST", .url = server.url() + "/307", .headers = headers, .body = "{}"});
    ASSERT_TRUE(keep) << keep.error().message;
    // A 307 must repeat both the method and the body, unlike the 303 above.
    EXPECT_EQ(keep->body, "POST {}");
    EXPECT_EQ(keep->finalURL, server.url() + "/end");

    auto away = send(HttpRequest{.url = server.url() + "/away", .headers = headers});
    ASSERT_TRUE(away) << away.error().message;
    EXPECT_EQ(away->finalURL, other.url() + "/there");
    ASSERT_EQ(atOther.size(), 1u);
    // The other server listens on another port and is therefore another origin, so the bearer
    // token must not arrive there.
    EXPECT_EQ(atOther[0].header("Authorization"), "");

    auto never =
        send(HttpRequest{.url = server.url() + "/away"}, HttpClientOptions{.redirects = RedirectPolicy::Never});
    ASSERT_TRUE(never);
    // With Never the 302 itself is the successful result. The count below is still 1 from the
    // previous send, which shows that the location wasn't requested.
    EXPECT_EQ(never->status, 302);
    EXPECT_EQ(atOther.size(), 1u);
}

TEST_F(FollowRedirects, TooManyAndLaterFailures) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/loop") return TestResponse::redirect(302, "/loop");
        // /reset has no branch of its own and falls through to the dropped connection, so this
        // path gives one good answer followed by a failure.
        if (r.path == "/broken") return TestResponse::redirect(302, "/reset");
        return TestResponse::reset();
    });
    // A limit of 3 allows the first request plus three followed redirects, which makes the 4
    // requests counted below. The fourth redirect then ends in an error, not in a returned 302.
    auto loop = send(HttpRequest{.url = server.url() + "/loop"}, HttpClientOptions{.maxRedirects = 3});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpFailure::Kind::Transport);
    EXPECT_EQ(server.requestCount(), 4);

    auto broken = send(HttpRequest{.url = server.url() + "/broken"});
    ASSERT_FALSE(broken);
    // The first hop was answered, so the failure of a later hop must still be reported as one
    // where the server may have acted on the request.
    EXPECT_TRUE(broken.error().mayHaveReachedServer);
}

// Where a redirect may lead a request, with scripted answers so that https hops can be judged
// on every platform (the Windows test server speaks plain http only). Each case answers the
// first hop with a redirect and records what, if anything, the second hop would have carried.
TEST(FollowRedirectsRules, WhereARequestMayGoNext) {
    struct Case {
        const char* name;
        const char* method;
        const char* from;
        int status;
        const char* location;
        bool followed;
        // Rows for refused redirects leave these defaults alone, as they are read only when a
        // second hop took place.
        const char* secondMethod = "";
        const char* secondBody = "";
        bool keepsAuthorization = false;
    };
    // Origin here means scheme, host and port together, with the host compared without regard to
    // case (SITE.test equals site.test). A body may be repeated only within its origin, so a 307
    // or 308 that would carry it elsewhere is refused, even from http to https on one host. A
    // request that goes on without a body may change origin but loses its credentials, as in the
    // last row. Going from https to http is refused even for a plain GET.
    const Case cases[] = {
        {"https to http is refused", "GET", "https://site.test/a", 302, "http://site.test/b", false},
        {"https to http on another host is refused", "GET", "https://site.test/a", 301, "http://other.test/b", false},
        {"relative path keeps https", "POST", "https://site.test/a", 307, "/b", true, "POST", "secret", true},
        {"https to https on the same origin keeps the body", "POST", "https://site.test/a", 308, "https://SITE.test/b",
         true, "POST", "secret", true},
        {"307 body to another host is refused", "POST", "https://site.test/a", 307, "https://other.test/b", false},
        {"308 body to another port is refused", "PUT", "http://site.test:8080/a", 308, "http://site.test:9090/b",
         false},
        {"308 body from http to https of the same host is refused", "POST", "http://site.test/a", 308,
         "https://site.test/b", false},
        {"302 after POST to another host goes on as GET without body", "POST", "https://site.test/a", 302,
         "https://other.test/b", true, "GET", "", false},
        {"303 to another host goes on as GET without body", "POST", "https://site.test/a", 303, "https://other.test/b",
         true, "GET", "", false},
        {"307 GET without body to another host goes on without credentials", "GET", "https://site.test/a", 307,
         "https://other.test/b", true, "GET", "", false},
        {"http to https is followed", "GET", "http://site.test/a", 301, "https://site.test/b", true, "GET", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HttpRequest> hops;
        auto sendOnce = [&](const HttpRequest& hop) -> HttpResult {
            hops.push_back(hop);
            // The hop is recorded before this check, so a size of 1 means the first request. Any
            // later one gets a 200, which ends the loop.
            if (hops.size() == 1) return HttpResponse{.status = c.status, .headers = {{"Location", c.location}}};
            return HttpResponse{.status = 200};
        };
        // Only the rows that don't start as GET carry a body, which is what separates the refused
        // 307 to other.test from the one that is followed.
        std::string body = std::string(c.method) == "GET" ? "" : "secret";
        HttpRequest request{.method = c.method,
                            .url = c.from,
                            .headers = {{"Authorization", "Bearer at"}, {"Cookie", "sid=1"}},
                            .body = body};
        auto result = detail::followRedirects(request, {}, sendOnce);
        if (!c.followed) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, HttpFailure::Kind::Transport);
            EXPECT_TRUE(result.error().mayHaveReachedServer);
            // One recorded hop proves that the refusal came before the second exchange, not after
            // it.
            EXPECT_EQ(hops.size(), 1u);
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_EQ(hops.size(), 2u);
        EXPECT_EQ(hops[1].method, c.secondMethod);
        EXPECT_EQ(hops[1].body, c.secondBody);
        bool hasAuth = false, hasCookie = false;
        for (const auto& [name, value] : hops[1].headers) {
            hasAuth = hasAuth || name == "Authorization";
            hasCookie = hasCookie || name == "Cookie";
        }
        // Cookie is held to the same expectation as Authorization: both stay on the same origin
        // and both go when it changes.
        EXPECT_EQ(hasAuth, c.keepsAuthorization);
        EXPECT_EQ(hasCookie, c.keepsAuthorization);
    }
}

// The platform's own client, following redirects between two loopback servers (two ports: two
// origins). Neither the body of a 307/308 nor credentials may reach the other one.
TEST(HttpClientRedirects, BodyAndCredentialsStayWithTheirOrigin) {
    std::vector<TestRequest> atOther;
    HttpTestServer other([&](const TestRequest& r) {
        atOther.push_back(r);
        return TestResponse::text(200, r.method + " " + r.body);
    });
    HttpTestServer site([&](const TestRequest& r) {
        if (r.path == "/307") return TestResponse::redirect(307, other.url() + "/login");
        if (r.path == "/308") return TestResponse::redirect(308, other.url() + "/refresh");
        if (r.path == "/302") return TestResponse::redirect(302, other.url() + "/page");
        if (r.path == "/same") return TestResponse::redirect(307, "/end");
        return TestResponse::text(200, r.method + " " + r.body);
    });
    auto client = makeHttpClient({.redirects = RedirectPolicy::Follow});
    HttpHeaders credentials = {
        {"Authorization", "Bearer at"}, {"Cookie", "sid=1"}, {"Content-Type", "application/json"}};
    // The non-ASCII characters make the echo comparison at the end of the test cover multi-byte
    // text in the repeated body too.
    const std::string password = R"({"email":"a@b.test","password":"密码"})";

    // These refused cases have to run before the /302 request below, which puts the first entry
    // into atOther.
    for (const char* path : {"/307", "/308"}) {
        SCOPED_TRACE(path);
        auto moved = client->send(
            base::Context::background(),
            HttpRequest{.method = "POST", .url = site.url() + path, .headers = credentials, .body = password});
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().kind, HttpFailure::Kind::Transport) << moved.error().message;
        EXPECT_TRUE(moved.error().mayHaveReachedServer);
        EXPECT_TRUE(atOther.empty());
    }

    // A redirect that turns the request into a GET leaves the body behind and may go on, but
    // without the credentials.
    auto page = client->send(
        base::Context::background(),
        HttpRequest{.method = "POST", .url = site.url() + "/302", .headers = credentials, .body = password});
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->body, "GET ");
    ASSERT_EQ(atOther.size(), 1u);
    EXPECT_EQ(atOther[0].header("Authorization"), "");
    EXPECT_EQ(atOther[0].header("Cookie"), "");

    // On its own origin a 307 repeats the request with its body.
    auto same = client->send(
        base::Context::background(),
        HttpRequest{.method = "POST", .url = site.url() + "/same", .headers = credentials, .body = password});
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(same->body, "POST " + password);
    EXPECT_EQ(same->finalURL, site.url() + "/end");
}

#ifndef CORVALET_TEST_SERVER_NO_TLS
TEST(HttpClientRedirects, NeverFromHttpsToHttp) {
    testing::TempDir dir;
    testing::TestPki pki;
    // The client reads extra certificate authorities from files, so the test authority is written
    // out first. Without it the https requests would fail on the certificate, and the two refusals
    // below would prove nothing.
    testing::writeFile(dir / "ca.pem", pki.caPem());
    // Atomic, so that the handler may count from another thread than the one running the test.
    std::atomic<int> plainRequests = 0;
    HttpTestServer plain([&](const TestRequest&) {
        ++plainRequests;
        return TestResponse::text(200, "plain");
    });
    HttpTestServer secure(
        [&](const TestRequest& r) {
            if (r.path == "/down") return TestResponse::redirect(302, plain.url() + "/x");
            if (r.path == "/login") return TestResponse::redirect(307, plain.url() + "/login");
            if (r.path == "/up") return TestResponse::redirect(302, "/end");
            return TestResponse::text(200, "secure");
        },
        HttpTestServer::Options{.tls = pki.issueServer()});
    auto client = makeHttpClient({.redirects = RedirectPolicy::Follow, .extraCAFiles = {(dir / "ca.pem").string()}});

    auto down = client->send(base::Context::background(),
                             HttpRequest{.url = secure.url() + "/down", .headers = {{"Authorization", "Bearer at"}}});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, HttpFailure::Kind::Transport) << down.error().message;
    auto login =
        client->send(base::Context::background(),
                     HttpRequest{.method = "POST", .url = secure.url() + "/login", .body = R"({"password":"p"})"});
    ASSERT_FALSE(login);
    // Neither the bodiless GET nor the POST with a password got as far as a request to the plain
    // server.
    EXPECT_EQ(plainRequests, 0);

    // https to https is followed as before.
    auto up = client->send(base::Context::background(), HttpRequest{.url = secure.url() + "/up"});
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->body, "secure");
    EXPECT_EQ(up->finalURL, secure.url() + "/end");
}
#endif  // CORVALET_TEST_SERVER_NO_TLS

}  // namespace
}  // namespace corvalet::platform
