/*
 * Runs the HTTP client against real local servers and checks both what the caller gets back and
 * what the server saw. Each test starts an HttpTestServer with a handler that makes the answers,
 * sends requests through a client from makeHttpClient, then compares the result or the failure
 * kind with the server's counts of requests and connections. Those counts show things a result
 * alone cannot: that nothing was sent, that a request was not repeated, or that a connection was
 * reused. Most failure checks also look at mayHaveReachedServer, which tells a caller whether the
 * request may already have taken effect. The TLS tests make their own certificate authorities and
 * are left out when the test server has no TLS.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace corvalet::platform {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;
using Kind = HttpFailure::Kind;
using namespace std::chrono_literals;

// Sets only the URL, so the method, limits and body options stay at the HttpRequest defaults.
// Without a context the request has no deadline or cancellation from outside, only the client's
// own timeout.
HttpResult get(HttpClient& client, const std::string& url, base::Context ctx = base::Context::background()) {
    return client.send(ctx, HttpRequest{.url = url});
}

// A null value removes the variable. On Windows the empty string does this, because _putenv_s
// deletes a variable that is set to "". The change holds for the whole process, so a test has to
// undo it before the next one runs.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

// Wine's WinHTTP keeps one pool of connections for the whole process and hands an idle one to any
// request for the same server, whatever its session or keep-alive setting.
bool underWine() {
#ifdef _WIN32
    // Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the symbol
    // tells them apart at run time in the same binary.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Binding to port 0 lets the system pick a free port, and the number stays known after the
// acceptor has released it. Nothing listens there afterwards unless another process happens to
// take the port in between.
std::uint16_t closedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST(HttpClient, SendsRequestAndReadsResponse) {
    // Declared before the server because the handler writes to it by reference and must not
    // outlive it. The handler fills it before the answer goes out, so it is complete once send has
    // returned a response.
    TestRequest seen;
    HttpTestServer server([&](const TestRequest& r) {
        seen = r;
        auto resp = TestResponse::json(201, R"({"ok":true})");
        resp.headers.emplace_back("X-Reply", "yes");
        return resp;
    });
    auto client = makeHttpClient({.userAgent = "Corvalet-Test/1"});
    auto result =
        client->send(base::Context::background(),
                     HttpRequest{.method = "POST",
                                 .url = server.url() + "/api/x?y=1",
                                 .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}},
                                 .body = R"({"a":1})"});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(result->body, R"({"ok":true})");
    // Header lookup ignores case: "x-reply" finds the "X-Reply" the handler added. A header that
    // is absent reads as an empty string, so a caller cannot tell it from an empty one by this
    // call.
    EXPECT_EQ(result->header("x-reply"), "yes");
    EXPECT_EQ(result->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(result->header("X-Absent"), "");
    // Without a redirect the final URL is the requested one, with its query.
    EXPECT_EQ(result->finalURL, server.url() + "/api/x?y=1");
    EXPECT_FALSE(result->bodyTruncated);

    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/x");
    EXPECT_EQ(seen.query, "y=1");
    EXPECT_EQ(seen.body, R"({"a":1})");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Authorization"), "Bearer abc");
    EXPECT_EQ(seen.header("User-Agent"), "Corvalet-Test/1");
    // With "Expect: 100-continue" a client holds the body back until the server sends an interim
    // answer. The client must not add that header by itself.
    EXPECT_EQ(seen.header("Expect"), "");
}

TEST(HttpClient, RequestUserAgentWinsOverClientDefaultAndPostWithoutTypeSendsNone) {
    TestRequest seen;
    HttpTestServer server([&](const TestRequest& r) {
        seen = r;
        return TestResponse::text(200, "");
    });
    auto client = makeHttpClient({.userAgent = "Default/1"});
    auto result = client->send(
        base::Context::background(),
        HttpRequest{
            .method = "POST", .url = server.url() + "/", .headers = {{"User-Agent", "Corvalet-Desktop/linecheck"}}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(seen.header("User-Agent"), "Corvalet-Desktop/linecheck");
    // libcurl labels a POST as form data by default when no type is given. The client has to
    // suppress that, so that the server sees only the headers the caller chose.
    EXPECT_EQ(seen.header("Content-Type"), "");
    EXPECT_EQ(seen.body, "");
}

TEST(HttpClient, ErrorStatusesAreResponsesNotFailures) {
    // A fresh server for each status keeps the cases apart. 204 gets a response without a body,
    // since HTTP allows none there.
    for (int status : {204, 301, 401, 404, 500, 503}) {
        HttpTestServer server([&](const TestRequest&) {
            return status == 204 ? TestResponse{.status = 204}
                                 : TestResponse::text(status, "body of " + std::to_string(status));
        });
        // Redirects are off, so 301 is handed back by the same rule as the other statuses.
        auto client = makeHttpClient({.redirects = RedirectPolicy::Never});
        auto result = get(*client, server.url() + "/");
        ASSERT_TRUE(result) << status << ": " << result.error().message;
        EXPECT_EQ(result->status, status);
        EXPECT_EQ(result->body, status == 204 ? "" : "body of " + std::to_string(status));
    }
}

TEST(HttpClient, RequestTimeoutAndContextDeadline) {
    HttpTestServer server([](const TestRequest&) {
        auto resp = TestResponse::text(200, "late");
        // The delay lies between the limits: longer than the 200 ms under test and shorter than
        // the client's 60 s. If the short limit were ignored, the answer "late" would arrive after
        // 5 s and the result would be a success.
        resp.delay = 5s;
        return resp;
    });
    auto client = makeHttpClient({.timeout = 60s});

    auto own = client->send(base::Context::background(), HttpRequest{.url = server.url() + "/", .timeout = 200ms});
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().kind, Kind::Timeout);
    EXPECT_TRUE(own.error().mayHaveReachedServer);

    // This request sets no timeout of its own, so only the context's deadline can end it before
    // the client's 60 s.
    auto ctx = base::Context::withTimeout(base::Context::background(), 200ms);
    auto byDeadline = get(*client, server.url() + "/", ctx);
    ASSERT_FALSE(byDeadline);
    EXPECT_EQ(byDeadline.error().kind, Kind::Timeout);
    EXPECT_TRUE(byDeadline.error().mayHaveReachedServer);
    // Both requests had arrived before they timed out, which is why mayHaveReachedServer has to be
    // true for them.
    EXPECT_EQ(server.requestCount(), 2);
}

// Requests of one client share its kept connections, but each keeps its own limit: a short one
// still ends its request, and neither the client's short default nor another request's short
// limit cuts a request that was given longer, one after the other or at the same time.
TEST(HttpClient, EachRequestKeepsItsOwnLimitOnSharedConnections) {
    HttpTestServer server([](const TestRequest& r) {
        auto resp = TestResponse::text(200, r.query);
        // 600 ms is above the client's default of 150 ms and the short limit of 100 ms, and far
        // below the long limit of 10 s. Each outcome therefore shows which limit was applied.
        if (r.path == "/slow") resp.delay = 600ms;
        return resp;
    });
    auto client = makeHttpClient({.timeout = 150ms});
    auto slow = [&](std::chrono::milliseconds limit, const std::string& id) {
        return client->send(base::Context::background(),
                            HttpRequest{.url = server.url() + "/slow?" + id, .timeout = limit});
    };

    auto byDefault = get(*client, server.url() + "/slow?default");
    ASSERT_FALSE(byDefault);
    EXPECT_EQ(byDefault.error().kind, Kind::Timeout);
    // Comes right after a request that timed out on the same client. A limit left over from that
    // one, or the 150 ms default, would end this one before its 600 ms are up.
    auto longer = slow(10s, "longer");
    ASSERT_TRUE(longer) << longer.error().message;
    EXPECT_EQ(longer->body, "longer");
    auto shorter = slow(100ms, "shorter");
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().kind, Kind::Timeout);

    // Only the patient thread writes this string, and it is read after the join, so it needs no
    // lock. The main thread keeps its own findings in hurriedProblems for the same reason.
    std::string problems;
    std::thread patient([&] {
        // Three reads of 600 ms take at least 1.8 s, while eight hurried ones of 100 ms take about
        // 0.8 s. The short limits thus run out while long reads are still waiting.
        for (int round = 0; round < 3; ++round) {
            auto r = slow(10s, "patient" + std::to_string(round));
            if (!r) problems += "a patient read failed: " + r.error().message + "\n";
        }
    });
    std::string hurriedProblems;
    for (int round = 0; round < 8; ++round) {
        auto r = slow(100ms, "hurried");
        if (r || r.error().kind != Kind::Timeout) hurriedProblems += "a hurried read did not time out\n";
    }
    patient.join();
    EXPECT_EQ(problems, "");
    EXPECT_EQ(hurriedProblems, "");
}

TEST(HttpClient, ExpiredDeadlineSendsNothing) {
    HttpTestServer server([](const TestRequest&) { return TestResponse::text(200, "x"); });
    auto client = makeHttpClient({});
    // The deadline is already due when it is set, and the short sleep makes sure the clock has
    // moved past it. The client has to notice this before it connects, hence the connection count
    // of zero.
    auto ctx = base::Context::withTimeout(base::Context::background(), 0ms);
    std::this_thread::sleep_for(5ms);
    auto result = get(*client, server.url() + "/", ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Timeout);
    EXPECT_FALSE(result.error().mayHaveReachedServer);
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(HttpClient, CancelWhileWaitingForAnswer) {
    HttpTestServer server([](const TestRequest&) { return TestResponse::hang(); });
    auto client = makeHttpClient({.timeout = 120s});
    auto ctx = base::Context::withCancel(base::Context::background());
    // Cancels only after the server has counted the request, so the cancellation falls into the
    // wait for the answer and not before the sending. The handler never answers and the timeout is
    // 120 s, so nothing else is expected to end the request.
    std::thread canceller([&] {
        while (server.requestCount() == 0) std::this_thread::sleep_for(5ms);
        ctx.cancel();
    });
    auto result = get(*client, server.url() + "/", ctx);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Cancelled);
    EXPECT_TRUE(result.error().mayHaveReachedServer);
}

TEST(HttpClient, CancelledBeforeSendingSendsNothing) {
    HttpTestServer server([](const TestRequest&) { return TestResponse::text(200, "x"); });
    auto client = makeHttpClient({});
    auto ctx = base::Context::withCancel(base::Context::background());
    // Cancelled before send is called, unlike in the test above: the kind is the same, but
    // mayHaveReachedServer is false because no connection was opened.
    ctx.cancel();
    auto result = get(*client, server.url() + "/", ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Cancelled);
    EXPECT_FALSE(result.error().mayHaveReachedServer);
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(HttpClient, RedirectPolicies) {
    HttpTestServer server([](const TestRequest& r) {
        // "/start" needs two hops to reach "/end", well within the limit of 5. "/loop" points at
        // itself and can end only by the limit.
        if (r.path == "/start") return TestResponse::redirect(302, "/middle");
        if (r.path == "/middle") return TestResponse::redirect(301, "/end");
        if (r.path == "/loop") return TestResponse::redirect(302, "/loop");
        if (r.path == "/post") return TestResponse::redirect(303, "/end");
        return TestResponse::text(200, "method " + r.method);
    });
    auto follow = makeHttpClient({.redirects = RedirectPolicy::Follow, .maxRedirects = 5});
    auto followed = get(*follow, server.url() + "/start");
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "method GET");
    EXPECT_EQ(followed->finalURL, server.url() + "/end");

    // A 303 asks the client to fetch the new address with GET, so the POST must turn into a GET
    // and its body must not be sent on. The final handler echoes the method to show it.
    auto afterPost = follow->send(base::Context::background(),
                                  HttpRequest{.method = "POST", .url = server.url() + "/post", .body = "x"});
    ASSERT_TRUE(afterPost) << afterPost.error().message;
    EXPECT_EQ(afterPost->status, 200);
    EXPECT_EQ(afterPost->body, "method GET");

    auto loop = get(*follow, server.url() + "/loop");
    ASSERT_FALSE(loop);
    // Running out of redirects is a failure, not a response with the last 302. Requests were
    // answered on the way, so the server has been reached.
    EXPECT_EQ(loop.error().kind, Kind::Transport);
    EXPECT_TRUE(loop.error().mayHaveReachedServer);

    // The server has already served the earlier requests, so the check below compares with this
    // starting count: exactly one more, with no visit to "/middle".
    int before = server.requestCount();
    auto never = makeHttpClient({.redirects = RedirectPolicy::Never});
    auto kept = get(*never, server.url() + "/start");
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(kept->header("Location"), "/middle");
    EXPECT_EQ(kept->finalURL, server.url() + "/start");
    EXPECT_EQ(server.requestCount(), before + 1);
}

TEST(HttpClient, BodyCap) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/exact") return TestResponse::text(200, std::string(1000, 'a'));
        if (r.path == "/over") return TestResponse::text(200, std::string(1001, 'b'));
        // Announces 100 MB, sends 64 KiB and then stops sending: the client must not wait for the rest.
        auto resp = TestResponse::text(200, std::string(64 * 1024, 'c'));
        resp.declaredLength = 100u * 1024 * 1024;
        return resp;
    });
    // The cap is inclusive: 1000 bytes pass and 1001 fail. The long timeout makes sure that the
    // stalled answer is ended by the cap and not by the clock.
    auto client = makeHttpClient({.timeout = 120s, .maxBodyBytes = 1000});

    auto exact = get(*client, server.url() + "/exact");
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->body.size(), 1000u);

    auto over = get(*client, server.url() + "/over");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::BodyTooLarge);

    // The 64 KiB that do arrive are already over the cap, and so is the announced length. Either
    // is enough to stop, and the failure must be BodyTooLarge, not Timeout.
    auto stalled = get(*client, server.url() + "/stalled");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, Kind::BodyTooLarge);
    EXPECT_TRUE(stalled.error().mayHaveReachedServer);

    // A cap in the request replaces the client's, also upwards: 1001 bytes fail under 1000 but
    // pass under 2000.
    auto perRequest =
        client->send(base::Context::background(), HttpRequest{.url = server.url() + "/over", .maxBodyBytes = 2000});
    ASSERT_TRUE(perRequest) << perRequest.error().message;
    EXPECT_EQ(perRequest->body.size(), 1001u);

    // With truncateBody the cap cuts the body instead of failing the request. The caller gets
    // exactly the first 500 bytes and learns from bodyTruncated that there was more.
    auto cut = client->send(base::Context::background(),
                            HttpRequest{.url = server.url() + "/stalled", .maxBodyBytes = 500, .truncateBody = true});
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(cut->body, std::string(500, 'c'));
    EXPECT_TRUE(cut->bodyTruncated);

    // The client's cap of 1000 still stands here, but skipBody ends the request once the status
    // and headers are in, so the oversized body is neither waited for nor counted as an error.
    auto skipped =
        client->send(base::Context::background(), HttpRequest{.url = server.url() + "/stalled", .skipBody = true});
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(skipped->status, 200);
    EXPECT_EQ(skipped->body, "");
}

TEST(HttpClient, BrokenConnectionsAfterTheRequestMayHaveReachedServer) {
    for (auto action : {TestResponse::Action::Reset, TestResponse::Action::Close}) {
        HttpTestServer server([&](const TestRequest&) { return TestResponse{.action = action}; });
        auto client = makeHttpClient({});
        auto result = client->send(base::Context::background(),
                                   HttpRequest{.method = "POST", .url = server.url() + "/login", .body = "{}"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::Transport) << result.error().message;
        EXPECT_TRUE(result.error().mayHaveReachedServer);
        // Sent exactly once: the client cannot know whether the server acted on the POST, so it
        // reports the failure and leaves any repeat to the caller.
        EXPECT_EQ(server.requestCount(), 1);
    }
}

TEST(HttpClient, RefusedConnectionNeverReachedServer) {
    auto client = makeHttpClient({});
    auto result = get(*client, "http://127.0.0.1:" + std::to_string(closedPort()) + "/");
    ASSERT_FALSE(result);
    // Connect is separate from Transport so that a caller can tell "never got there" from "broke
    // on the way". Only the first kind can be repeated without risk of doing something twice.
    EXPECT_EQ(result.error().kind, Kind::Connect);
    EXPECT_FALSE(result.error().mayHaveReachedServer);
    EXPECT_FALSE(result.error().message.empty());
}

TEST(HttpClient, MalformedURLs) {
    auto client = makeHttpClient({});
    // The ftp and file addresses are well formed, but their schemes are not HTTP, and they count
    // as BadURL as well. The check comes before any connection or file access, so
    // mayHaveReachedServer stays false.
    for (std::string url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
        auto result = get(*client, url);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().kind, Kind::BadURL) << url << ": " << result.error().message;
        EXPECT_FALSE(result.error().mayHaveReachedServer);
    }
}

// Reads share one kept connection; a request that must not arrive twice (POST, PUT, DELETE) never
// goes on a kept one, where the HTTP stack would send it again by itself should the server have
// closed it, and leaves nothing kept behind. Over TLS, as the site's requests go, and plain.
TEST(HttpClient, KeepsConnectionsForReadsOnly) {
#ifndef CORVALET_TEST_SERVER_NO_TLS
    // The folder and the CA are made once for all cases. Each TLS case then gets its own server
    // certificate from this CA, and its client trusts it through ca.pem.
    testing::TempDir dir;
    testing::TestPki pki("Corvalet Keep Test CA");
    testing::writeFile(dir / "ca.pem", pki.caPem());
    const bool schemes[] = {false, true};
#else
    const bool schemes[] = {false};
#endif
    // Example for GET, PUT, DELETE, GET: the first GET opens a connection that is kept, PUT and
    // DELETE open one each, and the last GET goes back to the first. That makes 3 connections for
    // 4 requests.
    struct Case {
        std::vector<std::string> methods;
        int connections;
        // A POST right after a read, while the read's connection is idle: under Wine it takes that
        // connection (and closes it after), so its own new connection cannot be seen there.
        bool takesIdleConnectionUnderWine = false;
    } cases[] = {
        {{"GET", "GET", "GET"}, 1},  {{"GET", "HEAD", "GET"}, 1}, {{"GET", "POST"}, 2, true},
        {{"POST", "POST"}, 2},       {{"POST", "GET", "GET"}, 2}, {{"GET", "PUT", "DELETE", "GET"}, 3},
        {{"GET", "POST", "GET"}, 2},
    };
    for (bool tls : schemes) {
        for (const auto& c : cases) {
            std::string names = tls ? "https: " : "http: ";
            for (const auto& m : c.methods) names += m + " ";
            SCOPED_TRACE(names);
            if (c.takesIdleConnectionUnderWine && underWine()) continue;
            // Server and client are new for each case, so the counts start at zero and no kept
            // connection comes over from the case before.
            HttpTestServer::Options serverOptions;
            HttpClientOptions clientOptions;
#ifndef CORVALET_TEST_SERVER_NO_TLS
            if (tls) {
                serverOptions.tls = pki.issueServer();
                clientOptions.extraCAFiles = {(dir / "ca.pem").string()};
            }
#endif
            HttpTestServer server(
                [](const TestRequest& r) {
                    auto resp = TestResponse::text(200, r.method);
                    // An answer to HEAD carries no body. Body bytes sent anyway would stay in the
                    // connection and be taken for the start of the next answer.
                    resp.headersOnly = r.method == "HEAD";
                    return resp;
                },
                serverOptions);
            auto client = makeHttpClient(clientOptions);
            for (const auto& m : c.methods) {
                HttpRequest req{.method = m, .url = server.url() + "/"};
                // Reads go without a body; the others carry a small one, as real requests of these
                // methods would.
                if (m != "GET" && m != "HEAD") req.body = "{}";
                auto res = client->send(base::Context::background(), req);
                ASSERT_TRUE(res) << res.error().message;
                EXPECT_EQ(res->status, 200);
            }
            EXPECT_EQ(server.requestCount(), static_cast<int>(c.methods.size()));
            EXPECT_EQ(server.connectionCount(), c.connections);
        }
    }
}

#ifndef CORVALET_TEST_SERVER_NO_TLS
TEST(HttpClient, TlsTrustsExtraCAAndRefusesOthers) {
    testing::TempDir dir;
    testing::TestPki trusted("Corvalet Trusted Test CA");
    testing::TestPki other("Corvalet Other Test CA");
    // Only the first CA goes into the file. The second server's certificate is just as well
    // formed, so its issuer is the one thing that can get it refused.
    testing::writeFile(dir / "ca.pem", trusted.caPem());

    HttpTestServer good([](const TestRequest&) { return TestResponse::text(200, "secure"); },
                        HttpTestServer::Options{.tls = trusted.issueServer()});
    HttpTestServer bad([](const TestRequest&) { return TestResponse::text(200, "impostor"); },
                       HttpTestServer::Options{.tls = other.issueServer()});

    auto trusting = makeHttpClient({.extraCAFiles = {(dir / "ca.pem").string()}});
    auto ok = get(*trusting, good.url() + "/");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "secure");
    // The same CA answers under the host name too.
    auto byName = get(*trusting, "https://localhost:" + std::to_string(good.port()) + "/");
    ASSERT_TRUE(byName) << byName.error().message;

    auto refused = get(*trusting, bad.url() + "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Tls) << refused.error().message;
    // The certificate is checked during the handshake, before any HTTP is sent. The refused server
    // therefore counts no request, although a connection was made.
    EXPECT_FALSE(refused.error().mayHaveReachedServer);
    EXPECT_EQ(bad.requestCount(), 0);

    auto plain = makeHttpClient({});
    auto unknown = get(*plain, good.url() + "/");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, Kind::Tls);
    EXPECT_FALSE(unknown.error().mayHaveReachedServer);
    // The two requests are those of the trusting client, by address and by name. The attempt of
    // the client without the extra CA ended in the handshake.
    EXPECT_EQ(good.requestCount(), 2);
}

// A client keeps its parsed trusted certificates between requests; a changed extra CA file must
// still count at once: a server the old CA vouched for is refused, the new CA's trusted.
TEST(HttpClient, ExtraCAFileChangesCountAtOnceDespiteKeptConnections) {
    testing::TempDir dir;
    testing::TestPki first("Corvalet First Test CA");
    testing::TestPki second("Corvalet Second Test CA");
    HttpTestServer byFirst([](const TestRequest&) { return TestResponse::text(200, "first"); },
                           HttpTestServer::Options{.tls = first.issueServer()});
    HttpTestServer bySecond([](const TestRequest&) { return TestResponse::text(200, "second"); },
                            HttpTestServer::Options{.tls = second.issueServer()});
    // The client gets only the path. The file is written, and later replaced, while this same
    // client stays in use.
    auto client = makeHttpClient({.extraCAFiles = {(dir / "ca.pem").string()}});

    auto before = get(*client, byFirst.url() + "/");  // the file does not exist yet
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind, Kind::Tls);

    testing::writeFile(dir / "ca.pem", first.caPem());
    for (int i = 0; i < 3; ++i) {
        auto ok = get(*client, byFirst.url() + "/");
        ASSERT_TRUE(ok) << ok.error().message;
        EXPECT_EQ(ok->body, "first");
    }
    // The refused attempt's connection, then one kept for the three reads.
    EXPECT_EQ(byFirst.connectionCount(), 2);

    // From here the connection kept from the three reads belongs to a server that is no longer
    // trusted. Reusing it would skip the handshake and with it the check, so the client has to
    // give it up when the file changes.
    testing::writeFile(dir / "ca.pem", second.caPem());
    auto revoked = get(*client, byFirst.url() + "/");
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().kind, Kind::Tls) << revoked.error().message;
    auto trusted = get(*client, bySecond.url() + "/");
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->body, "second");
    // Only the three reads under the first CA arrived; the attempts before and after them were
    // refused in the handshake.
    EXPECT_EQ(byFirst.requestCount(), 3);
}

// A server that drops a kept connection as a request arrives on it: curl sends a read again by
// itself on a new connection, which is why only reads go on kept connections. A POST there
// fails as sent (it may have reached the server) and is never repeated.
TEST(HttpClient, ADroppedKeptConnectionRepeatsAReadButNeverAPost) {
    for (std::string second : {"GET", "POST"}) {
        SCOPED_TRACE(second);
        int n = 0;
        HttpTestServer server([&](const TestRequest&) {
            // Drops the second request to arrive, whichever connection it comes on. The first sets
            // up the kept connection, and a third would be a repeat.
            if (++n == 2) return TestResponse{.action = TestResponse::Action::Close};
            return TestResponse::text(200, "ok");
        });
        auto client = makeHttpClient({});
        ASSERT_TRUE(get(*client, server.url() + "/"));
        auto res =
            client->send(base::Context::background(),
                         HttpRequest{.method = second, .url = server.url() + "/", .body = second == "GET" ? "" : "{}"});
        if (second == "GET") {
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ(res->body, "ok");
            // The first read, the dropped one and its repeat. The first two share a connection and
            // the repeat opens the second.
            EXPECT_EQ(server.requestCount(), 3);
        } else {
            ASSERT_FALSE(res);
            EXPECT_TRUE(res.error().mayHaveReachedServer);
            // The first read and the POST, with no repeat. The POST opens its own connection, so
            // the count below is 2 for both methods, though for different reasons.
            EXPECT_EQ(server.requestCount(), 2);
        }
        EXPECT_EQ(server.connectionCount(), 2);
    }
}

// Many threads on one client over TLS, several rounds, so that kept handles pass from one
// request to the next: every answer reaches the request that asked for it, and a request that
// fails (cancelled, over the cap, refused certificate) leaves nothing behind for the next one.
TEST(HttpClient, ConcurrentTlsRequestsShareNothingButTheKeptHandles) {
    testing::TempDir dir;
    testing::TestPki trusted("Corvalet Trusted Test CA");
    testing::TestPki other("Corvalet Other Test CA");
    testing::writeFile(dir / "ca.pem", trusted.caPem());
    HttpTestServer server(
        [](const TestRequest& r) {
            // 4096 bytes against the client's cap of 1024, so this path always fails with
            // BodyTooLarge.
            if (r.path == "/big") return TestResponse::text(200, std::string(4096, 'b'));
            auto resp = TestResponse::text(200, r.query);
            if (r.path == "/slow") resp.delay = 5s;
            return resp;
        },
        HttpTestServer::Options{.tls = trusted.issueServer()});
    HttpTestServer impostor([](const TestRequest&) { return TestResponse::text(200, "impostor"); },
                            HttpTestServer::Options{.tls = other.issueServer()});
    auto client = makeHttpClient({.timeout = 30s, .maxBodyBytes = 1024, .extraCAFiles = {(dir / "ca.pem").string()}});

    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    // One string per thread, sized before the threads start and never resized, so each thread
    // writes only its own element without a lock. The strings are compared after all threads have
    // joined.
    std::vector<std::string> problems(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::string id = std::to_string(t) + "-" + std::to_string(round);
                auto note = [&](const std::string& what) { problems[t] += id + ": " + what + "\n"; };
                // Mixes the four kinds both ways. Thread 0 runs cases 0, 1, 2, 3, 0, 1, so its
                // echo in round 4 follows a refused certificate, and in any one round number the
                // eight threads cover each case twice.
                switch ((t + round) % 4) {
                    case 0: {
                        auto r = get(*client, server.url() + "/echo?" + id);
                        // The server echoes the query, and the id is unique to thread and round.
                        // An answer delivered to the wrong request therefore shows up as a
                        // different id.
                        if (!r || r->body != id) note(r ? "got " + r->body : r.error().message);
                        break;
                    }
                    case 1: {
                        auto r = get(*client, server.url() + "/big");
                        if (r || r.error().kind != Kind::BodyTooLarge) note("the cap did not hold");
                        break;
                    }
                    case 2: {
                        // The deadline of 50 ms is far below the 5 s delay and the client's 30 s,
                        // so the context is what ends this request.
                        auto ctx = base::Context::withTimeout(base::Context::background(), 50ms);
                        auto r = get(*client, server.url() + "/slow?" + id, ctx);
                        if (r || r.error().kind != Kind::Timeout) note("a slow answer did not time out");
                        break;
                    }
                    case 3: {
                        // Uses the same client that holds good connections to the other server.
                        // The trust gained there must not carry over to this one.
                        auto r = get(*client, impostor.url() + "/");
                        if (r || r.error().kind != Kind::Tls) note("an unknown CA was trusted");
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
    EXPECT_EQ(impostor.requestCount(), 0);
}

TEST(HttpClient, PlainHttpToTlsServerFailsWithoutReachingIt) {
    testing::TestPki pki;
    HttpTestServer server([](const TestRequest&) { return TestResponse::text(200, "x"); },
                          HttpTestServer::Options{.tls = pki.issueServer()});
    auto client = makeHttpClient({.timeout = 5s});
    // The server takes the plain request for the start of a TLS handshake and cannot parse it, so
    // no HTTP request is counted. How the connection then ends is left open: the test asks only
    // for a failure, not for a certain kind.
    auto result = get(*client, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(result);
    EXPECT_EQ(server.requestCount(), 0);
}

#endif  // CORVALET_TEST_SERVER_NO_TLS

// Proxy variables of the environment are used unless switched off.
TEST(HttpClient, ProxyFromEnvironment) {
    TestRequest seen;
    HttpTestServer proxy([&](const TestRequest& r) {
        seen = r;
        return TestResponse::text(200, "via proxy");
    });
    setEnv("http_proxy", proxy.url().c_str());
    // Both spellings are cleared, since an exclusion list from the surrounding environment could
    // send the request past the proxy.
    setEnv("no_proxy", nullptr);
    setEnv("NO_PROXY", nullptr);
    auto client = makeHttpClient({.timeout = 10s});
    // Names under ".invalid" are reserved and never resolve, so an answer can only have come
    // through the proxy.
    auto result = get(*client, "http://service.corvalet.invalid/v1/models");
    auto direct = makeHttpClient({.timeout = 10s, .proxyFromEnvironment = false});
    auto noProxy = get(*direct, "http://service.corvalet.invalid/v1/models");
    // Removed after both requests but before the first ASSERT. A failed ASSERT leaves the test at
    // once, and the variable would then stay set for later tests.
    setEnv("http_proxy", nullptr);

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "via proxy");
    // The absolute form, with or without the default port.
    EXPECT_TRUE(seen.target == "http://service.corvalet.invalid/v1/models" ||
                seen.target == "http://service.corvalet.invalid:80/v1/models")
        << seen.target;
    ASSERT_FALSE(noProxy);
    // Without the proxy the client has to resolve the name itself and fails. An unresolved name
    // counts as Connect, like a refused connection.
    EXPECT_EQ(noProxy.error().kind, Kind::Connect);
    EXPECT_FALSE(noProxy.error().mayHaveReachedServer);
    EXPECT_EQ(proxy.requestCount(), 1);
}

// Threads at once on one client, for several rounds, so that reads pass kept connections on
// while requests that must not arrive twice open their own: every answer reaches its request.
TEST(HttpClient, ConcurrentRequestsOnOneClient) {
    HttpTestServer server(
        [](const TestRequest& r) { return TestResponse::text(200, r.method + " " + r.query + r.body); });
    auto client = makeHttpClient({});
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::vector<std::thread> threads;
    std::vector<std::string> bodies(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                std::string id = std::to_string(i) + "-" + std::to_string(round);
                auto r = round % 2 == 0
                             ? get(*client, server.url() + "/?" + id)
                             : client->send(base::Context::background(),
                                            HttpRequest{.method = "POST", .url = server.url() + "/", .body = id});
                // A failure is added to the text instead of being asserted in the thread, so it
                // appears in the comparison below with its round and message.
                bodies[i] += (r ? r->body : "failed: " + r.error().message) + ";";
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        std::string expected;
        for (int round = 0; round < kRounds; ++round)
            expected += (round % 2 == 0 ? "GET " : "POST ") + std::to_string(i) + "-" + std::to_string(round) + ";";
        EXPECT_EQ(bodies[i], expected);
    }
    // 8 threads times 4 rounds make 32. A higher count would mean that some request was sent
    // twice, which the matching answers alone would not show.
    EXPECT_EQ(server.requestCount(), kThreads * kRounds);
}

}  // namespace
}  // namespace corvalet::platform
