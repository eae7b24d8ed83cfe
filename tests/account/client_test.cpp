/*
 * Runs the site client against loopback HTTP servers and checks both sides of the exchange: what
 * arrives at the server and what the caller gets back. A test sets a canned answer on a Site,
 * builds a Client over one or more base URLs, calls an endpoint, then inspects the recorded
 * requests, the decoded value or the error text. The tests with several bases pin the failover
 * rules: a GET moves on after a refusal, reset, timeout, 502 or 503, while a POST moves on after a
 * refused connection but not once it may have arrived. The remaining tests cover the argument
 * checks made before sending, the limits on answers, and the time and ID validators.
 */
#include "config/build_config.h"
// The site client against real loopback servers: one server per base URL.

#include "account/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "account/request_checks.h"
#include "support/http_test_server.h"

namespace corvalet::account {
namespace {

using nlohmann::json;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// A base URL that refuses connections: a server that was started and stopped again.
std::string closedURL() {
    // The handler is there because the server needs one; the callers use the URL after stop, when
    // nothing listens on it. Tests that also need live servers start those first, since a server
    // started later could be given the port freed here.
    HttpTestServer s([](const TestRequest&) { return TestResponse::json(200, "{}"); });
    std::string url = s.url();
    s.stop();
    return url;
}

// A loopback server whose answers a test sets, and which keeps every request it read.
class Site {
public:
    // The handler captures this, so a Site must stay at its address for as long as its server
    // runs.
    Site() : server_([this](const TestRequest& r) { return handle(r); }) {}
    // May be called again in the middle of a test: requests handled after the swap get the new
    // answer, while one already being answered keeps the function it copied.
    void answer(std::function<TestResponse(const TestRequest&)> fn) {
        std::lock_guard lock(mu_);
        fn_ = std::move(fn);
    }
    // Returns a copy made under the lock, so a test can look through it while the server is still
    // adding requests.
    std::vector<TestRequest> requests() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::string url() const { return server_.url(); }
    // Counts connections rather than requests, so a test can show that the client did not even
    // open one.
    int connections() const { return server_.connectionCount(); }

private:
    // Records the request before working out the answer, so a request that is then reset or left
    // hanging still counts as having arrived.
    TestResponse handle(const TestRequest& r) {
        std::function<TestResponse(const TestRequest&)> fn;
        {
            std::lock_guard lock(mu_);
            seen_.push_back(r);
            // The function is copied under the lock and called after its release. Called inside, a
            // slow answer would block requests() and answer().
            fn = fn_;
        }
        // With no answer set the server replies 200 with an empty object, which the client takes
        // as success with default values. Tests use such a Site as the healthy base.
        return fn ? fn(r) : TestResponse::json(200, "{}");
    }
    std::mutex mu_;
    std::function<TestResponse(const TestRequest&)> fn_;
    std::vector<TestRequest> seen_;
    // Declared last so that the mutex, the function and the list exist before the server can call
    // handle, and are destroyed after the server. Moving it up would let a request touch members
    // that are not there.
    HttpTestServer server_;
};

// Drops the value and keeps the error, so that calls with different result types fit the one
// function type in the ChecksBeforeSending table.
template <typename T>
SiteResult<void> asVoid(SiteResult<T> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Each call starts a fresh 15 second deadline, so a stuck request ends the test instead of hanging
// it. This is shorter than the client's default limit of 20 seconds per request, so a test of that
// limit has to lower it.
base::Context ctx() { return base::Context::withTimeout(base::Context::background(), std::chrono::seconds(15)); }

// Table of the whole request surface. Expected bodies list their keys in alphabetical order
// because the JSON library sorts object keys when writing. Login, refresh and logout carry their
// credentials in the body and send no Authorization header; the other calls send the access token
// as a bearer token.
TEST(ClientTest, EveryEndpointSendsItsRequest) {
    Site site;
    site.answer([](const TestRequest&) { return TestResponse::json(200, "{}"); });
    Client c({site.url()}, "Corvalet-Desktop/9.9");
    c.SetDevice("dev-123", "host-a");
    struct Case {
        std::string name;
        std::function<bool()> run;
        std::string method, path, body;
        bool bearer;
    };
    std::vector<Case> cases = {
        {"login", [&] { return c.Login(ctx(), "a@b.c", "pw", "").has_value(); }, "POST", "/api/client/login",
         R"({"code":"","device_id":"dev-123","device_name":"host-a","email":"a@b.c","password":"pw"})", false},
        {"refresh", [&] { return c.Refresh(ctx(), "rt").has_value(); }, "POST", "/api/client/refresh",
         R"({"refresh_token":"rt"})", false},
        {"logout", [&] { return c.Logout(ctx(), "rt").has_value(); }, "POST", "/api/client/logout",
         R"({"refresh_token":"rt"})", false},
        {"me", [&] { return c.Me(ctx(), "at").has_value(); }, "GET", "/api/client/me", "", true},
        {"keys", [&] { return c.Keys(ctx(), "at").has_value(); }, "GET", "/api/client/keys", "", true},
        {"reveal", [&] { return c.RevealKey(ctx(), "at", "17").has_value(); }, "POST", "/api/client/keys/17/reveal",
         "{}", true},
        {"overview", [&] { return c.Overview(ctx(), "at").has_value(); }, "GET", "/api/client/overview", "", true},
        {"ticket", [&] { return c.ToolInstallTicket(ctx(), "at", "codex").has_value(); }, "POST",
         "/api/client/tool-install-ticket", R"({"tool":"codex"})", true},
        {"versions", [&] { return c.ToolVersions(ctx(), "at").has_value(); }, "GET", "/api/client/tool-versions", "",
         true},
        {"notifications", [&] { return c.Notifications(ctx(), "at").has_value(); }, "GET", "/api/client/notifications",
         "", true},
        {"notifications read",
         [&] {
             return c.MarkNotificationsRead(ctx(), "at", {"n:1", "n:22"}).has_value();
         },
         "POST", "/api/client/notifications/read", R"({"ids":["n:1","n:22"]})", true},
        {"announcements", [&] { return c.Announcements(ctx(), "at").has_value(); }, "GET", "/api/client/announcements",
         "", true},
        {"announcements read",
         [&] {
             // 9007199254740991 is 2^53 - 1, the largest announcement ID the client accepts;
             // ChecksBeforeSending shows 2^53 being refused. The expected body proves it is
             // written digit for digit.
             return c.MarkAnnouncementsRead(ctx(), "at", {3, 9007199254740991}).has_value();
         },
         "POST", "/api/client/announcements/read", R"({"ids":[3,9007199254740991]})", true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& cs = cases[i];
        ASSERT_TRUE(cs.run()) << cs.name;
        auto reqs = site.requests();
        // Case i must bring the total to i + 1, so a call that sent nothing or sent twice stops
        // the test here, before back() could pick up the wrong request.
        ASSERT_EQ(reqs.size(), i + 1) << cs.name;
        const auto& r = reqs.back();
        EXPECT_EQ(r.method, cs.method) << cs.name;
        EXPECT_EQ(r.target, cs.path) << cs.name;
        EXPECT_EQ(r.body, cs.body) << cs.name;
        EXPECT_EQ(r.header("Accept"), "application/json") << cs.name;
        EXPECT_EQ(r.header("User-Agent"), "Corvalet-Desktop/9.9") << cs.name;
        // The header goes with the body: a GET has neither, while reveal sends "{}" and so has a
        // Content-Type although it carries no arguments.
        EXPECT_EQ(r.header("Content-Type"), cs.body.empty() ? "" : "application/json") << cs.name;
        EXPECT_EQ(r.header("Authorization"), cs.bearer ? "Bearer at" : "") << cs.name;
    }
}

// Feeds one answer per endpoint, with nulls, missing fields and large numbers mixed in, and checks
// which become defaults and which become empty optionals.
TEST(ClientTest, DecodesAnswers) {
    Site site;
    site.answer([](const TestRequest& r) {
        if (r.path == "/api/client/login")
            return TestResponse::json(200, R"({"access_token":"a1","expires_in":3600,"refresh_token":"r1",
                "user":{"id":9007199254740993,"email":"x@y.z","name":"X"}})");
        if (r.path == "/api/client/keys")
            return TestResponse::json(200, R"({"keys":[{"id":"1","name":"k","preview":"cv-ab…yz","active":true,
                "created_at":"2025-01-01T00:00:00Z","used":1.5,"remain":null},{"id":"2","active":false,"remain":3}]})");
        if (r.path == "/api/client/overview")
            return TestResponse::json(200, R"({"today":{"cost":1.25,"count":3},"week":{"cost":30,"count":9},
                "total":{"cost":99,"count":100,"tokens":123456789012},"keys":{"active":1,"total":2},"balance":null})");
        if (r.path == "/api/client/tool-versions")
            return TestResponse::json(200, R"({"claude-code":"1.2.3","codex":null})");
        if (r.path == "/api/client/notifications")
            return TestResponse::json(200, R"({"version":1,"items":[{"id":"n:5","kind":"topup","title":"t","body":"b",
                "created_at":"2025-03-14T09:30:15+08:00","is_read":false}],"unread_count":1})");
        if (r.path == "/api/client/announcements") return TestResponse::json(200, R"({"announcements":null})");
        if (r.path == "/api/client/keys/1/reveal") return TestResponse::json(200, R"({"key":"cv-full"})");
        // A call to an unexpected path gets a 404 and so fails its assertion, instead of passing
        // on an empty object.
        return TestResponse::json(404, "{}");
    });
    Client c({site.url()}, "ua");
    auto tp = c.Login(ctx(), "e", "p", "");
    ASSERT_TRUE(tp) << tp.error().text();
    EXPECT_EQ(tp->AccessToken, "a1");
    EXPECT_EQ(tp->ExpiresIn, 3600);
    EXPECT_EQ(tp->RefreshToken, "r1");
    // This is 2^53 + 1, which a double cannot hold: read through one it would come back as
    // 9007199254740992. The check therefore fails if the ID is ever decoded as floating point.
    EXPECT_EQ(tp->user.ID, 9007199254740993);
    EXPECT_EQ(tp->user.Email, "x@y.z");

    auto keys = c.Keys(ctx(), "t");
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].Preview, "cv-ab…yz");
    EXPECT_TRUE((*keys)[0].Active);
    EXPECT_DOUBLE_EQ((*keys)[0].Used, 1.5);
    // A null remain stays apart from a number: the first key has no value, the second has 3.0.
    // Reading null as 0 would lose that difference.
    EXPECT_FALSE((*keys)[0].Remain.has_value());
    EXPECT_EQ((*keys)[1].Remain, 3.0);

    auto ov = c.Overview(ctx(), "t");
    ASSERT_TRUE(ov);
    EXPECT_DOUBLE_EQ(ov->Today.Cost, 1.25);
    EXPECT_EQ(ov->Week.Count, 9);
    // The answer has no "month" at all, and a missing period reads as zero counts rather than
    // making the answer unreadable.
    EXPECT_EQ(ov->Month.Count, 0);
    // The value does not fit in 32 bits, so the token count needs a 64-bit type.
    EXPECT_EQ(ov->Total.Tokens, 123456789012);
    EXPECT_EQ(ov->Keys.Total, 2);
    EXPECT_FALSE(ov->Balance.has_value());
    EXPECT_FALSE(ov->FetchedAt.has_value());

    auto versions = c.ToolVersions(ctx(), "t");
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->at("claude-code"), "1.2.3");
    // The tool with a null version keeps its entry in the map with an empty value. If the decoder
    // dropped it, at() would throw here.
    EXPECT_FALSE(versions->at("codex").has_value());

    auto feed = c.Notifications(ctx(), "t");
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->Items.size(), 1u);
    EXPECT_EQ(feed->Items[0].ID, "n:5");
    // Writing the feed back must keep the time text as the site sent it, offset +08:00 included,
    // with no conversion to UTC.
    EXPECT_EQ(json(*feed).dump(), R"({"items":[{"body":"b","created_at":"2025-03-14T09:30:15+08:00","id":"n:5",)"
                                  R"("is_read":false,"kind":"topup","title":"t"}],"unread_count":1,"version":1})");

    auto ann = c.Announcements(ctx(), "t");
    ASSERT_TRUE(ann);
    EXPECT_TRUE(ann->Announcements.empty());
    // A null list from the site becomes an empty one and is written back as [], so whoever reads
    // the output gets an array in this case too.
    EXPECT_EQ(json(*ann)["announcements"], json::array());

    // A failed call turns into the empty string and so fails the comparison, which saves a
    // separate assertion.
    EXPECT_EQ(c.RevealKey(ctx(), "t", "1").value_or(""), "cv-full");
}

// A 200 answer that cannot be decoded is an error, never a partly filled list. One wrong field
// type in one key refuses the whole answer. The oversized body is well-formed JSON, so what fails
// there is its size alone.
TEST(ClientTest, UnreadableAnswersFail) {
    struct Case {
        const char* name;
        TestResponse resp;
    };
    std::vector<Case> cases = {
        {"html", TestResponse::text(200, "<html><body>Welcome</body></html>", "text/html")},
        {"truncated", TestResponse::json(200, R"({"keys":[{"id":"1")")},
        {"array", TestResponse::json(200, "[1,2]")},
        {"id as number", TestResponse::json(200, R"({"keys":[{"id":1}]})")},
        {"active as text", TestResponse::json(200, R"({"keys":[{"id":"1","active":"yes"}]})")},
        {"keys as object", TestResponse::json(200, R"({"keys":{}})")},
        {"body over 4 MiB",
         TestResponse::json(200, R"({"keys":[],"pad":")" + std::string(4 * 1024 * 1024, 'x') + "\"}")},
    };
    for (auto& cs : cases) {
        Site site;
        site.answer([&](const TestRequest&) { return cs.resp; });
        Client c({site.url()}, "ua");
        auto keys = c.Keys(ctx(), "t");
        ASSERT_FALSE(keys) << cs.name;
        EXPECT_EQ(keys.error().text(), "站点返回了无法识别的内容") << cs.name;
        // A null api() tells an unreadable answer from an HTTP error status, which ErrorAnswers
        // expects to carry an APIError.
        EXPECT_EQ(keys.error().api(), nullptr) << cs.name;
    }
}

// Lowercase t and z pass, but a space as separator, a missing offset, an offset without its colon,
// a dot with no digits after it, trailing space and full-width digits do not. The two long
// fractions place the length limit between 61 and 65 characters.
TEST(SiteRecords, TimeTexts) {
    const std::pair<std::string, bool> cases[] = {
        {"2025-03-14T09:30:15Z", true},
        {"2025-03-14t09:30:15z", true},
        {"2025-03-14T09:30:15+08:00", true},
        {"2025-03-14T09:30:15.123456789-03:30", true},
        {"2025-03-14T09:30:15.5Z", true},
        {"2025-03-14T09:30:15." + std::string(40, '1') + "Z", true},   // 61 characters
        {"2025-03-14T09:30:15." + std::string(44, '1') + "Z", false},  // 65: longer than any real time
        {"2025-03-14T09:30:15.Z", false},
        {"2025-03-14 09:30:15Z", false},
        {"2025-03-14T09:30:15", false},
        {"2025-03-14T09:30:15+0800", false},
        {"2025-03-14T09:30:15+08:00 ", false},
        {"2025-3-14T09:30:15Z", false},
        {"２０２５-03-14T09:30:15Z", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isRFC3339(text), valid) << text;
}

// A notification time of megabytes (a hostile or broken site) is refused like any malformed
// answer; it must not take the client down.
TEST(ClientTest, HugeTimeTextIsRefused) {
    Site site;
    // 3 MiB of digits keeps the body under the 4 MiB response cap, so it is read in full and the
    // refusal comes from the time check. A larger text would test the cap instead.
    std::string huge = "2025-03-14T09:30:15." + std::string(3 * 1024 * 1024, '7') + "Z";
    site.answer([&](const TestRequest&) {
        return TestResponse::json(200, R"({"version":1,"items":[{"id":"n:5","created_at":")" + huge + R"("}]})");
    });
    Client c({site.url()}, "ua");
    auto feed = c.Notifications(ctx(), "t");
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().text(), "站点返回了无法识别的内容");
}

TEST(ClientTest, BodyOfExactlyTheCapIsRead) {
    Site site;
    std::string prefix = R"({"keys":[],"pad":")";
    // The padding fills what is left after the prefix and the two closing characters: 4194304 - 18
    // - 2 = 4194284. The cap is inclusive, so this body must still decode.
    std::string body = prefix + std::string(kMaxResponseBytes - prefix.size() - 2, 'x') + "\"}";
    ASSERT_EQ(body.size(), kMaxResponseBytes);
    site.answer([&](const TestRequest&) { return TestResponse::json(200, body); });
    Client c({site.url()}, "ua");
    EXPECT_TRUE(c.Keys(ctx(), "t"));
}

// Success does not prove that tokens arrived: an empty 200 body yields a token pair with an empty
// access token and zero lifetime. Callers have to check the fields themselves.
TEST(ClientTest, EmptySuccessBodyLeavesDefaults) {
    Site site;
    site.answer([](const TestRequest&) { return TestResponse::json(200, ""); });
    Client c({site.url()}, "ua");
    auto tp = c.Refresh(ctx(), "r");
    ASSERT_TRUE(tp);
    EXPECT_EQ(tp->AccessToken, "");
    EXPECT_EQ(tp->ExpiresIn, 0);
}

// Shows how an error status becomes an APIError. The site's message is trimmed and used when it is
// non-empty text, otherwise a fallback naming the status takes its place; fields of the wrong type
// count as absent. IsAuthRejected needs both status 401 and the code token_invalid or
// refresh_invalid, so a 403 with token_invalid or a 401 with bad_password does not count.
TEST(ClientTest, ErrorAnswers) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string message, code;
        bool totp, verify, authRejected;
    };
    std::vector<Case> cases = {
        {"empty message token_invalid", 401, R"({"message":"","data":{"code":"token_invalid"}})",
         "请求失败（HTTP 401）", "token_invalid", false, false, true},
        {"refresh_invalid", 401, R"({"message":"会话已过期","data":{"code":"refresh_invalid"}})", "会话已过期",
         "refresh_invalid", false, false, true},
        {"other 401 code", 401, R"({"message":"x","data":{"code":"bad_password"}})", "x", "bad_password", false, false,
         false},
        {"403 with token_invalid", 403, R"({"data":{"code":"token_invalid"}})", "请求失败（HTTP 403）", "token_invalid",
         false, false, false},
        {"needs totp, message trimmed", 400,
         R"({"message":"  需要验证码 \n","data":{"needTotp":true,"needVerify":true}})", "需要验证码", "", true, true,
         false},
        {"html error page", 500, "<html>oops</html>", "请求失败（HTTP 500）", "", false, false, false},
        {"wrong types ignored", 400, R"({"message":7,"data":{"code":5}})", "请求失败（HTTP 400）", "", false, false,
         false},
    };
    for (auto& cs : cases) {
        Site site;
        site.answer([&](const TestRequest&) { return TestResponse::json(cs.status, cs.body); });
        Client c({site.url()}, "ua");
        auto r = c.Me(ctx(), "t");
        ASSERT_FALSE(r) << cs.name;
        // Must be an assertion that stops the test, because the next line dereferences the
        // pointer.
        ASSERT_NE(r.error().api(), nullptr) << cs.name;
        const APIError& e = *r.error().api();
        EXPECT_EQ(e.Status, cs.status) << cs.name;
        EXPECT_EQ(e.Message, cs.message) << cs.name;
        EXPECT_EQ(r.error().text(), cs.message) << cs.name;
        EXPECT_EQ(e.Code, cs.code) << cs.name;
        EXPECT_EQ(e.NeedTotp, cs.totp) << cs.name;
        EXPECT_EQ(e.NeedVerif, cs.verify) << cs.name;
        EXPECT_EQ(IsAuthRejected(r.error()), cs.authRejected) << cs.name;
    }
}

TEST(ClientTest, GetMovesOnFromRefusingBaseAndRemembersTheOneThatAnswered) {
    Site second, third;
    // Taken after the two live servers have started, so neither of them can be given the port that
    // has just been freed.
    std::string dead = closedURL();
    Client c({dead, second.url(), third.url()}, "ua");
    ASSERT_TRUE(c.Me(ctx(), "t"));
    // preferred() is an index into the list of bases: 0 refused and 1 answered, so 1 is
    // remembered.
    EXPECT_EQ(c.preferred(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    // The next request starts with API host 1.
    ASSERT_TRUE(c.Keys(ctx(), "t"));
    EXPECT_EQ(second.requests().size(), 2u);
    EXPECT_EQ(third.requests().size(), 0u);

    // When the preferred base fails too, the rotation wraps around past the end.
    second.answer([](const TestRequest&) { return TestResponse::json(503, R"({"message":"busy"})"); });
    ASSERT_TRUE(c.Keys(ctx(), "t"));
    // The 503 from base 1 is not returned to the caller; base 2 answers and becomes the new
    // starting point.
    EXPECT_EQ(c.preferred(), 2u);
    EXPECT_EQ(third.requests().size(), 1u);
}

// Compares the same 503 for both methods. A GET is passed on to the next base, while a POST gives
// the caller the error of the base that answered.
TEST(ClientTest, RetryableStatusMovesOnOnlyForGet) {
    Site first, second;
    first.answer([](const TestRequest&) { return TestResponse::json(503, R"({"message":"维护中"})"); });
    Client c({first.url(), second.url()}, "ua");
    EXPECT_TRUE(c.Overview(ctx(), "t"));
    EXPECT_EQ(c.preferred(), 1u);

    // A POST answered 503 is returned at once and that base becomes the preferred one.
    Client post({first.url(), second.url()}, "ua");
    auto r = post.Refresh(ctx(), "r");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "维护中");
    // The single request is the GET made by the first client above; the POST added none.
    EXPECT_EQ(second.requests().size(), 1u);

    // Every base answering 5xx: the last error is returned.
    second.answer([](const TestRequest&) { return TestResponse::json(502, ""); });
    Client all({first.url(), second.url()}, "ua");
    auto last = all.Me(ctx(), "t");
    ASSERT_FALSE(last);
    // The first base said 503 with a message, the second 502 with an empty body. The result
    // carries the second one's status, and its fallback text since it sent no message.
    EXPECT_EQ(last.error().text(), "请求失败（HTTP 502）");
}

// Not every 5xx moves a GET on: unlike 502 and 503, a 500 is taken as the final answer and the
// second base is never asked.
TEST(ClientTest, NonRetryableStatusFailsAtOnceWithTheSitesMessage) {
    Site first, second;
    first.answer([](const TestRequest&) { return TestResponse::json(500, R"({"message":"内部错误"})"); });
    Client c({first.url(), second.url()}, "ua");
    auto r = c.Me(ctx(), "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "内部错误");
    EXPECT_EQ(second.requests().size(), 0u);
}

// A reset comes after the server has read the request, so the site may already have acted on the
// sign-in. Trying the next base could carry it out twice, so the client reports the failure and
// leaves its preferred base at 0.
TEST(ClientTest, SignInIsNotRepeatedWhenItMayHaveArrived) {
    Site first, second;
    first.answer([](const TestRequest&) { return TestResponse::reset(); });
    Client c({first.url(), second.url()}, "ua");
    auto r = c.Login(ctx(), "e", "p", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("无法连接 " + first.url() + "：")) << r.error().text();
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 0u);
    EXPECT_EQ(c.preferred(), 0u);

    // A GET after a reset goes on to the next base.
    ASSERT_TRUE(c.Me(ctx(), "t"));
    EXPECT_EQ(second.requests().size(), 1u);
}

// A refused connection proves that nothing was delivered, which makes this the case where a POST
// may be tried on the next base.
TEST(ClientTest, SignInMovesOnWhenTheConnectionWasNeverOpened) {
    Site second;
    Client c({closedURL(), second.url()}, "ua");
    ASSERT_TRUE(c.Login(ctx(), "e", "p", ""));
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(c.preferred(), 1u);
}

TEST(ClientTest, AllBasesUnreachableNamesTheLastOne) {
    std::string a = closedURL(), b = closedURL();
    Client c({a, b}, "ua");
    auto r = c.Login(ctx(), "e", "p", "");
    ASSERT_FALSE(r);
    // The text names the base tried last, here b, followed by the cause. The cause is not
    // compared, since its wording can differ.
    EXPECT_TRUE(r.error().text().starts_with("无法连接 " + b + "：")) << r.error().text();
}

TEST(ClientTest, HangingBaseIsLeftAfterTheRequestLimit) {
    Site hanging, second;
    hanging.answer([](const TestRequest&) { return TestResponse::hang(); });
    ClientOptions o;
    // Well below the 15 seconds of ctx(), so the limit of the single request runs out while the
    // caller's deadline still has time for the second base. With the default of 20 seconds the
    // caller's deadline would come first and there would be no failover.
    o.requestTimeout = std::chrono::milliseconds(400);
    Client c({hanging.url(), second.url()}, "ua", o);
    ASSERT_TRUE(c.Keys(ctx(), "t"));
    EXPECT_EQ(second.requests().size(), 1u);

    // A POST that timed out may have arrived: it is not repeated.
    Client post({hanging.url(), second.url()}, "ua", o);
    auto r = post.Refresh(ctx(), "r");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("无法连接 " + hanging.url() + "：")) << r.error().text();
    // Still the one request from the GET above, so the timed-out POST did not reach the second
    // base.
    EXPECT_EQ(second.requests().size(), 1u);
}

// Once the caller's own context has ended there is no point in trying further bases, even for a
// GET. The error is the context's text, without the prefix naming a base, so a caller can tell its
// own deadline or cancellation from an unreachable site.
TEST(ClientTest, CallersDeadlineEndsTheRequestWithItsOwnError) {
    Site hanging, second;
    hanging.answer([](const TestRequest&) { return TestResponse::hang(); });
    Client c({hanging.url(), second.url()}, "ua");
    auto deadline = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
    auto r = c.Me(deadline, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    EXPECT_EQ(second.requests().size(), 0u);

    auto cancelled = base::Context::withCancel(base::Context::background());
    // Cancelled before the call, so the client has to report the cancellation even though no
    // request was under way.
    cancelled.cancel();
    auto r2 = c.Me(cancelled, "t");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), "context canceled");
}

// Bad arguments are refused locally with their own message, and empty lists succeed without
// sending anything. The cases share one site, so a single check at the end covers them together.
TEST(ClientTest, ChecksBeforeSending) {
    Site site;
    Client c({site.url()}, "ua");
    struct Case {
        const char* name;
        std::function<SiteResult<void>()> run;
        const char* message;  // empty: succeeds without a request
    };
    // Every entry is a valid ID, so the refusal can come from nothing but the count, one over the
    // limit of 200.
    std::vector<std::string> tooManyNotes(201, "n:1");
    std::vector<std::int64_t> tooManyAnn(201, 1);
    std::vector<Case> cases = {
        {"reveal 12a", [&] { return asVoid(c.RevealKey(ctx(), "t", "12a")); }, "密钥编号不正确"},
        {"reveal empty", [&] { return asVoid(c.RevealKey(ctx(), "t", "")); }, "密钥编号不正确"},
        {"reveal path trick", [&] { return asVoid(c.RevealKey(ctx(), "t", "1/../2")); }, "密钥编号不正确"},
        {"201 announcements", [&] { return c.MarkAnnouncementsRead(ctx(), "t", tooManyAnn); },
         "一次最多标记 200 条公告"},
        {"announcement 0",
         [&] {
             // One bad ID refuses the whole list: the valid 1 is not sent on its own.
             return c.MarkAnnouncementsRead(ctx(), "t", {1, 0});
         },
         "公告编号不正确"},
        {"announcement 2^53", [&] { return c.MarkAnnouncementsRead(ctx(), "t", {9007199254740992}); },
         "公告编号不正确"},
        {"no announcements", [&] { return c.MarkAnnouncementsRead(ctx(), "t", {}); }, ""},
        {"201 notifications", [&] { return c.MarkNotificationsRead(ctx(), "t", tooManyNotes); }, "通知编号过多"},
        {"notification n:0", [&] { return c.MarkNotificationsRead(ctx(), "t", {"n:0"}); }, "通知编号不正确"},
        {"notification too big", [&] { return c.MarkNotificationsRead(ctx(), "t", {"n:9223372036854775808"}); },
         "通知编号不正确"},
        {"no notifications", [&] { return c.MarkNotificationsRead(ctx(), "t", {}); }, ""},
    };
    for (auto& cs : cases) {
        auto r = cs.run();
        // Tests the first character, which is the terminating zero for an empty message; those
        // cases expect success.
        if (*cs.message) {
            ASSERT_FALSE(r) << cs.name;
            EXPECT_EQ(r.error().text(), cs.message) << cs.name;
        } else {
            EXPECT_TRUE(r) << cs.name;
        }
    }
    EXPECT_EQ(site.connections(), 0);
}

// Spaces and the trailing slash are removed before the emptiness test, so "/" counts as empty as
// well.
TEST(ClientTest, BasesAreTrimmedAndEmptyOnesDropped) {
    Site site;
    Client c({"  ", site.url() + "/ ", ""}, "ua");
    ASSERT_EQ(c.bases().size(), 1u);
    EXPECT_EQ(c.bases()[0], site.url());
    ASSERT_TRUE(c.Me(ctx(), "t"));
    // A slash left on the base would show up here as a target starting with two slashes.
    EXPECT_EQ(site.requests().back().target, "/api/client/me");

    // Building a client with no usable base is allowed; the error comes with the first request.
    Client none({" ", "/"}, "ua");
    auto r = none.Me(ctx(), "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "没有可用的站点地址");
}

TEST(RequestChecks, ValidAccountID) {
    struct Case {
        const char* id;
        bool ok;
    };
    // The number after "n:" must be a positive 64-bit value without leading zeros. Digit count
    // alone does not decide it: 9223372036854775807 (2^63 - 1) and 9223372036854775808 both have
    // 19 digits, yet the second is refused. 10000000000000000000 has 20.
    for (auto [id, ok] : std::vector<Case>{{"n:1", true},
                                           {"n:9223372036854775807", true},
                                           {"n:9223372036854775808", false},
                                           {"n:1000000000000000000", true},
                                           {"n:10000000000000000000", false},
                                           {"n:01", false},
                                           {"n:", false},
                                           {"m:1", false},
                                           {"n:1a", false},
                                           {"n:-1", false},
                                           {"", false}}) {
        EXPECT_EQ(ValidAccountID(id), ok) << id;
    }
    EXPECT_EQ(defaultUserAgent(), std::string("Corvalet-Desktop/") + config::kVersion);
    EXPECT_EQ(ClientOptions{}.requestTimeout, std::chrono::seconds(20));
    // 4 * 1024 * 1024 bytes. The oversized body in UnreadableAnswersFail is built from that
    // product, not from the constant, so raising the cap means changing both places.
    EXPECT_EQ(kMaxResponseBytes, 4194304u);
}

}  // namespace
}  // namespace corvalet::account
