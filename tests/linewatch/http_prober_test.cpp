/*
 * Runs the line probe against local HTTP servers and checks the Sample it returns: whether the
 * line is up, the reason if not, the round-trip time and the start time. HTTPProber() builds a
 * callable that takes a context and a base address, and each test pairs it with a server handler
 * that answers, breaks off or hangs in one particular way. Handlers run while the probe blocks the
 * test's thread, so whatever both sides touch is locked or atomic. The last test covers the status
 * phrases from which the probe's HTTP reasons are made.
 */
#include "linewatch/http_prober.h"
#include "linewatch/status_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace corvalet::linewatch {
namespace {
using namespace std::chrono_literals;
using corvalet::testing::HttpTestServer;
using corvalet::testing::TestRequest;
using corvalet::testing::TestResponse;

base::Context bg() { return base::Context::background(); }

// Every request the server saw, for checks on what the probe sends.
struct Recorder {
    std::mutex mu;
    std::vector<TestRequest> requests;
    void add(const TestRequest& r) {
        std::lock_guard lock(mu);
        requests.push_back(r);
    }
    // Returns a copy, so callers can walk the list without holding the lock while the server may
    // still be adding to it.
    std::vector<TestRequest> all() {
        std::lock_guard lock(mu);
        return requests;
    }
};

// One row per status. Success is narrower than 2xx, as 204 fails, and also wider, as 401 passes: a
// server that asks for a key has answered. 599 has no standard phrase, so its reason is just "HTTP
// " with the trailing space.
struct StatusCase {
    int status;
    bool wantOK;
    const char* wantReason;
};

TEST(HTTPProber, StatusDecidesWhetherTheLineIsUp) {
    const StatusCase cases[] = {
        {200, true, ""},
        {401, true, ""},
        {204, false, "HTTP No Content"},
        {301, false, "HTTP Moved Permanently"},
        {302, false, "HTTP Found"},
        {307, false, "HTTP Temporary Redirect"},
        {403, false, "HTTP Forbidden"},
        {404, false, "HTTP Not Found"},
        {429, false, "HTTP Too Many Requests"},
        {500, false, "HTTP Internal Server Error"},
        {502, false, "HTTP Bad Gateway"},
        {503, false, "HTTP Service Unavailable"},
        {599, false, "HTTP "},
    };
    std::atomic<int> status = 200;
    Recorder seen;
    HttpTestServer server([&](const TestRequest& r) {
        seen.add(r);
        TestResponse res = TestResponse::json(status, R"({"error":"x"})");
        // Gives a redirect somewhere to go, e.g. 307 / 100 == 3. A probe that followed it would
        // raise the request count by two and leave "/elsewhere" among the recorded paths.
        if (status / 100 == 3) res.headers.push_back({"Location", "/elsewhere"});
        return res;
    });
    auto probe = HTTPProber();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        // The server is shared by all cases, so the count is compared with its value before this
        // probe and not with 1.
        const int before = server.requestCount();
        Sample s = probe(bg(), server.url());
        EXPECT_EQ(s.OK, c.wantOK);
        EXPECT_EQ(s.Reason, c.wantReason);
        EXPECT_GT(s.RTT, 0ns);
        EXPECT_FALSE(s.At.isZero());
        EXPECT_EQ(server.requestCount(), before + 1) << "a redirect must not be followed";
    }
    for (const auto& r : seen.all()) {
        EXPECT_EQ(r.path, "/v1/models");
    }
}

TEST(HTTPProber, SendsAPlainGetWithItsUserAgentAndNoCredentials) {
    Recorder seen;
    HttpTestServer server([&](const TestRequest& r) {
        seen.add(r);
        return TestResponse::json(401, R"({"error":"no key"})");
    });
    Sample s = HTTPProber()(bg(), server.url());
    EXPECT_TRUE(s.OK);
    auto requests = seen.all();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    // The target is compared as well as the method because it would also show a query string.
    EXPECT_EQ(r.target, "/v1/models");
    EXPECT_EQ(r.header("User-Agent"), "Corvalet-Desktop/linecheck");
    for (const char* secret : {"Authorization", "Cookie", "X-Api-Key", "Proxy-Authorization"}) {
        EXPECT_EQ(r.header(secret), "") << secret;
    }
    EXPECT_EQ(r.body, "");
}

TEST(HTTPProber, ReadsNoBody) {
    // The server announces a body it never finishes sending. A probe that read bodies would sit
    // there until its 5-second limit and report the line as unreachable.
    HttpTestServer server([](const TestRequest&) {
        TestResponse res = TestResponse::text(200, "partial");
        // Seven bytes are sent against a declared 10 MiB, so the body stays incomplete and the
        // result has to come from the status and headers alone.
        res.declaredLength = 10 * 1024 * 1024;
        return res;
    });
    Sample s = HTTPProber()(bg(), server.url());
    EXPECT_TRUE(s.OK) << s.Reason;
    EXPECT_LT(s.RTT, kProbeTimeout);
}

TEST(HTTPProber, TransportFailuresAreUnreachable) {
    HttpTestServer resetting([](const TestRequest&) { return TestResponse::reset(); });
    HttpTestServer closing([](const TestRequest&) { return TestResponse{.action = TestResponse::Action::Close}; });
    std::string refused;
    {
        // The server lives only inside this block. Its address is kept after the port has closed,
        // which gives an address where connecting fails, next to the two servers that accept and
        // then break off.
        HttpTestServer gone([](const TestRequest&) { return TestResponse::json(200, "{}"); });
        refused = gone.url();
    }
    auto probe = HTTPProber();
    for (const std::string& url : {resetting.url(), closing.url(), refused}) {
        SCOPED_TRACE(url);
        Sample s = probe(bg(), url);
        EXPECT_FALSE(s.OK);
        EXPECT_EQ(s.Reason, "连不上");
        // Zero is allowed here, unlike for an answered request, since a local failure may take no
        // measurable time.
        EXPECT_GE(s.RTT, 0ns);
    }
}

TEST(HTTPProber, CancellingTheTokenEndsAHangingProbe) {
    HttpTestServer hanging([](const TestRequest&) { return TestResponse::hang(); });
    auto ctx = base::Context::withCancel(bg());
    // Waits until the server has the request, so the cancellation hits a probe already waiting for
    // its answer and not one that has yet to start.
    std::thread canceller([&] {
        while (hanging.requestCount() == 0) std::this_thread::sleep_for(5ms);
        ctx.cancel();
    });
    Sample s = HTTPProber()(ctx, hanging.url());
    // Joined before the checks: the thread uses ctx and the server by reference, and destroying a
    // thread that is still joinable would terminate the program.
    canceller.join();
    EXPECT_FALSE(s.OK);
    EXPECT_EQ(s.Reason, "连不上");
    EXPECT_LT(s.RTT, kProbeTimeout) << "the probe must end with the token, not at its own limit";
}

TEST(HTTPProber, MalformedAddressesAreReportedWithoutARequest) {
    // Covers an empty address, a missing scheme, a scheme other than HTTP, a missing host with and
    // without a port, and a space in the path. Each gets its own reason, distinct from an
    // unreachable line, and a round-trip time of exactly zero, but still a time stamp.
    for (const char* base : {"", "not a url", "www.example.com", "ftp://127.0.0.1", "http://", "https://:443",
                             "http://127.0.0.1:1/ space"}) {
        SCOPED_TRACE(base);
        Sample s = HTTPProber()(bg(), base);
        EXPECT_FALSE(s.OK);
        EXPECT_EQ(s.Reason, "地址无效");
        EXPECT_EQ(s.RTT, 0ns);
        EXPECT_FALSE(s.At.isZero());
    }
}

TEST(HTTPProber, TimesTheExchangeWithItsClock) {
    HttpTestServer server([](const TestRequest&) { return TestResponse::json(200, "{}"); });
    // The injected clock moves 123 ms between the start of the probe and its end.
    std::atomic<int> reads = 0;
    const auto t0 = Instant::fromUnixSeconds(1'700'000'000);
    // Only the first read gives t0; every later one gives t0 + 123 ms, so the result does not
    // depend on how often the probe reads the clock afterwards. At must equal the first read, the
    // start of the probe.
    auto clock = [&] { return reads++ == 0 ? t0 : t0.add(123ms); };
    Sample s = HTTPProber({.now = clock})(bg(), server.url());
    EXPECT_TRUE(s.OK);
    EXPECT_EQ(s.At.unixNanos(), t0.unixNanos());
    EXPECT_EQ(s.RTT, 123ms);
}

TEST(HTTPProber, ProbesHttpsLinesWithTheExtraAuthority) {
    corvalet::testing::TestPki pki;
    HttpTestServer server([](const TestRequest&) { return TestResponse::json(401, "{}"); },
                          HttpTestServer::Options{.tls = pki.issueServer()});
    corvalet::testing::TempDir dir;
    corvalet::testing::writeFile(dir / "ca.pem", pki.caPem());

    // The same server is probed twice. Without the test authority its certificate is rejected,
    // which is reported like any other failed connection; with the CA file the 401 counts as up.
    Sample untrusted = HTTPProber()(bg(), server.url());
    EXPECT_FALSE(untrusted.OK);
    EXPECT_EQ(untrusted.Reason, "连不上");

    Sample trusted = HTTPProber({.extraCAFiles = {(dir / "ca.pem").string()}})(bg(), server.url());
    EXPECT_TRUE(trusted.OK) << trusted.Reason;
}

TEST(StatusText, StandardPhrasesAndUnknownCodes) {
    EXPECT_EQ(statusText(404), "Not Found");
    EXPECT_EQ(statusText(418), "I'm a teapot");
    EXPECT_EQ(statusText(308), "Permanent Redirect");
    // Codes without a standard phrase give an empty string, not an error.
    EXPECT_EQ(statusText(299), "");
    EXPECT_EQ(statusText(0), "");
}

}  // namespace
}  // namespace corvalet::linewatch
