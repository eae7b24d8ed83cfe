/*
 * Runs a simulated service as a separate process and checks over real HTTP how its lines behave:
 * sign-in, keys, token expiry, injected faults, time limits and signed update manifests. The
 * fixture starts the process first, because the client it then builds needs the CA file that the
 * process reports. Tests send client traffic to a line picked by index, and use the control
 * channel to set up state or read it back. Sessions and releases turn out to be shared between
 * lines, while request counters and faults are kept per line. A false result means a transport
 * failure; an HTTP error status still arrives as a normal result, so tests check the result before
 * its status.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "config/build_config.h"
#include "platform/http_client.h"
#include "selfupdate/manifest.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace corvalet {
namespace {

using nlohmann::json;
using platform::HttpRequest;
using testing::SimProcess;
using namespace std::chrono_literals;

class SimTest : public ::testing::Test {
protected:
    // The 16 MiB body limit leaves room for the 5 MiB answer of the oversize fault, which has to
    // arrive whole for its size check.
    explicit SimTest(SimProcess::Options options = {}) : sim_(std::move(options)) {
        client_ = platform::makeHttpClient(
            {.timeout = 10s, .maxBodyBytes = 16u * 1024 * 1024, .extraCAFiles = {sim_.caFile()}});
    }

    // Sends one request to the line at that index; an index out of range throws from at(). An
    // empty token leaves out the Authorization header. A null body, the default, sends neither
    // body nor Content-Type, whereas json::object() is not null and goes out as "{}".
    platform::HttpResult call(int line, const std::string& method, const std::string& path,
                              const std::string& token = "", const json& body = nullptr) {
        HttpRequest request{
            .method = method, .url = sim_.lines().at(line) + path, .headers = {{"Accept", "application/json"}}};
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        if (!body.is_null()) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = body.dump();
        }
        return client_->send(base::Context::background(), request);
    }

    // Signs in with the demo account and returns the parsed token pair. The checks are EXPECT
    // because gtest's ASSERT macros return without a value and so cannot be used in a function
    // that returns one. The device fields given here are looked up again in the sim's state by the
    // sign-in test.
    json login(int line = 0) {
        auto r = call(line, "POST", "/api/client/login", "",
                      {{"code", ""},
                       {"device_id", "dev-1234567890abcdef"},
                       {"device_name", "test-pc"},
                       {"email", sim_.demoEmail()},
                       {"password", sim_.demoPassword()}});
        EXPECT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200) << r->body;
        return json::parse(r->body);
    }

    // Tests reach into this directly for line URLs, counters and control calls; it must be running
    // before client_ can be built.
    SimProcess sim_;
    std::shared_ptr<platform::HttpClient> client_;
};

TEST_F(SimTest, StartsThreeHttpsLinesWithItsOwnCA) {
    ASSERT_EQ(sim_.lines().size(), 3u);
    for (const auto& url : sim_.lines()) EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
    EXPECT_NE(sim_.lines()[0], sim_.lines()[1]);
    EXPECT_TRUE(sim_.controlURL().starts_with("http://127.0.0.1:"));
    ASSERT_TRUE(std::filesystem::exists(sim_.caFile()));
    EXPECT_NE(testing::readFile(sim_.caFile()).find("BEGIN CERTIFICATE"), std::string::npos);

    // Without the sim's CA the lines are not trusted.
    auto untrusting = platform::makeHttpClient({.timeout = 10s});
    // The same address works through the fixture's client, so the Tls kind checked below pins the
    // failure on the certificate rather than on a dead port.
    auto refused = untrusting->send(base::Context::background(), HttpRequest{.url = sim_.lines()[0] + "/v1/models"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, platform::HttpFailure::Kind::Tls);

    // The line probe: 401 without a key on every line.
    for (int line = 0; line < 3; ++line) {
        auto r = call(line, "GET", "/v1/models");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(sim_.count(line, "GET /v1/models"), 1);
    }
}

TEST_F(SimTest, SignInKeysAndBalance) {
    json pair = login();
    EXPECT_TRUE(pair["access_token"].is_string());
    EXPECT_TRUE(pair["refresh_token"].is_string());
    EXPECT_EQ(pair["expires_in"], 3600);
    EXPECT_EQ(pair["user"]["email"], sim_.demoEmail());
    EXPECT_EQ(pair["user"]["id"], 42);
    std::string token = pair["access_token"];

    // Read before the wrong-password attempt further down, which sends no device fields.
    auto state = sim_.control("GET", "/state");
    EXPECT_EQ(state["accounts"][0]["last_device_id"], "dev-1234567890abcdef");
    EXPECT_EQ(state["accounts"][0]["last_device_name"], "test-pc");

    auto keys = call(0, "GET", "/api/client/keys", token);
    ASSERT_TRUE(keys);
    json list = json::parse(keys->body)["keys"];
    ASSERT_EQ(list.size(), 3u);
    // The third key is the inactive one. The reveal refused with 403 and the overview's count of 2
    // active keys out of 3 both depend on it.
    EXPECT_EQ(list[2]["active"], false);
    for (const auto& k : list) EXPECT_TRUE(k["preview"].get<std::string>().starts_with(config::kKeyPrefix));

    // The empty object makes this a POST with a JSON body; leaving the argument out would send no
    // body at all.
    auto revealed =
        call(1, "POST", "/api/client/keys/" + list[0]["id"].get<std::string>() + "/reveal", token, json::object());
    ASSERT_TRUE(revealed);
    ASSERT_EQ(revealed->status, 200);
    std::string key = json::parse(revealed->body)["key"];
    EXPECT_TRUE(key.starts_with(config::kKeyPrefix));
    EXPECT_GT(key.size(), 20u);

    auto inactive =
        call(0, "POST", "/api/client/keys/" + list[2]["id"].get<std::string>() + "/reveal", token, json::object());
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->status, 403);

    // A revealed key opens the line probe.
    auto models = call(2, "GET", "/v1/models", key);
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);

    auto overview = call(0, "GET", "/api/client/overview", token);
    ASSERT_TRUE(overview);
    json ov = json::parse(overview->body);
    EXPECT_EQ(ov["balance"], 88.5);
    EXPECT_EQ(ov["week"]["cost"], 30.0);
    // Three keys are listed and one is inactive, so two remain.
    EXPECT_EQ(ov["keys"]["active"], 2);

    auto wrong =
        call(0, "POST", "/api/client/login", "", {{"email", sim_.demoEmail()}, {"password", "nope"}, {"code", ""}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(json::parse(wrong->body)["message"].get<std::string>().empty());

    EXPECT_EQ(sim_.count(0, "POST /api/client/login"), 2);
    EXPECT_EQ(sim_.count(1, "POST /api/client/login"), 0);
    // Counters go by route pattern, with {id} standing in the key for whichever id was requested.
    EXPECT_EQ(sim_.count(1, "POST /api/client/keys/{id}/reveal"), 1);
}

// Expiring tokens through the control channel spares the test a wait. It ends the access token but
// leaves the refresh token usable, and a refresh token works once: the first use returns a new
// pair, the second use of the old one gets 401.
TEST_F(SimTest, TokensExpireAndRefreshRotates) {
    json pair = login();
    std::string access = pair["access_token"], refresh = pair["refresh_token"];
    sim_.control("POST", "/tokens/expire");

    auto me = call(0, "GET", "/api/client/me", access);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 401);
    EXPECT_EQ(json::parse(me->body)["data"]["code"], "token_invalid");

    auto renewed = call(0, "POST", "/api/client/refresh", "", {{"refresh_token", refresh}});
    ASSERT_TRUE(renewed);
    ASSERT_EQ(renewed->status, 200);
    json next = json::parse(renewed->body);
    EXPECT_NE(next["refresh_token"], refresh);
    auto meAgain = call(0, "GET", "/api/client/me", next["access_token"]);
    ASSERT_TRUE(meAgain);
    EXPECT_EQ(meAgain->status, 200);

    // Sends the old refresh token on purpose; next holds its replacement.
    auto reused = call(0, "POST", "/api/client/refresh", "", {{"refresh_token", refresh}});
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->status, 401);
    EXPECT_EQ(json::parse(reused->body)["data"]["code"], "refresh_invalid");
}

TEST_F(SimTest, InjectedFaultsPerLine) {
    struct Case {
        json fault;
        int status;  // 0: a transport failure is expected
        // Text that must occur somewhere in the body; when empty, the body is not searched.
        std::string check;
    };
    const std::vector<Case> cases = {
        {{{"kind", "status"}, {"status", 503}, {"body", R"({"message":"维护中"})"}}, 503, "维护中"},
        {{{"kind", "status"}, {"status", 500}}, 500, ""},
        {{{"kind", "html"}}, 200, "<html>"},
        {{{"kind", "token_invalid"}}, 401, "token_invalid"},
        {{{"kind", "oversize"}, {"size", 5 * 1024 * 1024}}, 200, ""},
        {{{"kind", "reset"}}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        // Without the reset the counts would add up over the cases, and the expected 2 at the end
        // of the loop would hold only for the first.
        sim_.control("POST", "/counters/reset");
        json fault = c.fault;
        fault["line"] = 1;
        fault["path"] = "/api/client/me";
        fault["times"] = 1;
        sim_.control("POST", "/faults", fault);

        // A cut connection shows as a failure only on a new connection: the client sends a read
        // again by itself when a kept connection turns out closed.
        if (c.status == 0) client_ = platform::makeHttpClient({.timeout = 10s, .extraCAFiles = {sim_.caFile()}});
        // The sim never issued this token, so without a fault the answer is 401. That is what the
        // two follow-up requests expect.
        auto faulted = call(1, "GET", "/api/client/me", "no-token");
        if (c.status == 0) {
            ASSERT_FALSE(faulted);
            // The connection was cut after the request could have gone out, so a caller must not
            // assume that the server did nothing.
            EXPECT_TRUE(faulted.error().mayHaveReachedServer);
        } else {
            ASSERT_TRUE(faulted) << faulted.error().message;
            EXPECT_EQ(faulted->status, c.status);
            if (!c.check.empty()) {
                EXPECT_NE(faulted->body.find(c.check), std::string::npos) << faulted->body;
            }
            if (c.fault["kind"] == "oversize") {
                // The fault asks for 5 * 1024 * 1024 = 5242880 bytes, above the 4194304 checked
                // here and below the client's limit of 16777216.
                EXPECT_GT(faulted->body.size(), 4u * 1024 * 1024);
            }
        }
        // Other lines are untouched, and the fault was used up by the one request.
        auto other = call(0, "GET", "/api/client/me", "no-token");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->status, 401);
        auto again = call(1, "GET", "/api/client/me", "no-token");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 401);
        EXPECT_EQ(sim_.count(1, "GET /api/client/me"), 2);
    }
}

// Needs its own client with a 300 ms limit: the fixture's 10 s would outlast the 2000 ms delay,
// and that request would succeed.
TEST_F(SimTest, HangingLineTimesOutAndLatencyDelays) {
    // No times value is given, so the fault is cleared explicitly before the next one is set.
    sim_.control("POST", "/faults", {{"line", 2}, {"kind", "hang"}});
    auto quick = platform::makeHttpClient({.timeout = 300ms, .extraCAFiles = {sim_.caFile()}});
    auto hung = quick->send(base::Context::background(), HttpRequest{.url = sim_.lines()[2] + "/v1/models"});
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, platform::HttpFailure::Kind::Timeout);

    sim_.control("DELETE", "/faults");
    sim_.control("POST", "/faults", {{"line", 0}, {"kind", "latency"}, {"delay_ms", 2000}});
    auto slow = quick->send(base::Context::background(), HttpRequest{.url = sim_.lines()[0] + "/v1/models"});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, platform::HttpFailure::Kind::Timeout);
    auto fine = quick->send(base::Context::background(), HttpRequest{.url = sim_.lines()[1] + "/v1/models"});
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->status, 401);
}

// Uses plain TEST because the process needs arguments built from a temporary directory. dir is
// declared before sim, so it is destroyed after it.
TEST(SimOptions, TokenLifetimeAndCAPath) {
    testing::TempDir dir;
    std::string caPath = (dir / "sim-ca.pem").string();
    SimProcess sim(SimProcess::Options{.extraArgs = {"--token-lifetime", "1", "--ca-out", caPath}});
    EXPECT_EQ(sim.caFile(), caPath);
    auto client = platform::makeHttpClient({.timeout = 10s, .extraCAFiles = {caPath}});
    auto r = client->send(
        base::Context::background(),
        HttpRequest{.method = "POST",
                    .url = sim.lines()[0] + "/api/client/login",
                    .body = json{{"email", sim.demoEmail()}, {"password", sim.demoPassword()}, {"code", ""}}.dump()});
    ASSERT_TRUE(r) << r.error().message;
    json pair = json::parse(r->body);
    EXPECT_EQ(pair["expires_in"], 1);
    // 1100 ms is just past the 1 second lifetime, so the token runs out by itself here, without
    // the control call.
    std::this_thread::sleep_for(1100ms);
    auto me =
        client->send(base::Context::background(),
                     HttpRequest{.url = sim.lines()[0] + "/api/client/me",
                                 .headers = {{"Authorization", "Bearer " + pair["access_token"].get<std::string>()}}});
    ASSERT_TRUE(me) << me.error().message;
    EXPECT_EQ(me->status, 401);
    EXPECT_EQ(json::parse(me->body)["data"]["code"], "token_invalid");
}

class PlainSimTest : public SimTest {
protected:
    // Everything else is inherited, so call() and login() work unchanged over http URLs.
    PlainSimTest() : SimTest(SimProcess::Options{.plain = true}) {}
};

TEST_F(PlainSimTest, ServesPlainHttpWithoutCA) {
    EXPECT_EQ(sim_.caFile(), "");
    for (const auto& url : sim_.lines()) EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    json pair = login(2);
    EXPECT_TRUE(pair["access_token"].is_string());
}

}  // namespace
}  // namespace corvalet

namespace corvalet {
namespace {

// Both clients' manifests are published for a release, each signed and naming its own file.
TEST_F(SimTest, PublishesTheWindowsAndTheLinuxManifest) {
    // One release carries both packages: body becomes the Windows file and deb_body the Linux one.
    // The answer includes the public key, in base64, that the manifests are verified with.
    auto release =
        sim_.control("POST", "/update/release", {{"version", "1.0.9"}, {"body", "setup"}, {"deb_body", "包"}});
    const std::string key = base::base64Decode(release.at("public_key").get<std::string>()).value();
    struct Case {
        std::string path;
        selfupdate::Package package;
        std::string file, bytes;
    };
    for (const Case& c :
         {Case{"/client/latest.json", selfupdate::Package::WindowsSetup, "Corvalet-Setup-1.0.9.exe", "setup"},
          Case{"/client/linux/latest.json", selfupdate::Package::LinuxDeb, "Corvalet-1.0.9.deb", "包"}}) {
        auto r = call(0, "GET", c.path);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->status, 200) << c.path;
        // The package kind is passed along so that each manifest is parsed as the one for its own
        // platform.
        auto m = selfupdate::Parse(r->body, c.package);
        ASSERT_TRUE(m) << c.path << ": " << m.error().text();
        ASSERT_TRUE(selfupdate::Verify(*m, key)) << c.path;
        EXPECT_TRUE(m->URL.ends_with("/client/" + c.file)) << m->URL;
        // The hash is computed from the bytes handed to the release call, not from the download,
        // so it ties the manifest to what was published.
        EXPECT_EQ(m->SHA256, base::sha256Hex(c.bytes));
        auto file = call(1, "GET", "/client/" + c.file);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->body, c.bytes);
    }
    sim_.control("DELETE", "/update");
}

}  // namespace
}  // namespace corvalet
