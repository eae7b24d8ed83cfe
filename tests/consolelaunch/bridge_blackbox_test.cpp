// The terminal bridge as corvalet-term and a hostile local caller meet it: the devhost runs the
// client's start-up, the test reads the discovery file as the same user would and talks raw HTTP.

#include <gtest/gtest.h>

#include <thread>

#include "account/env_guard.h"
#include "account/local_secret.h"
#include "consolelaunch/proof.h"
#include "consolelaunch/records.h"
#include "integration/blackbox_sandbox.h"
#include "raw_http.h"

namespace corvalet::testing {
namespace {

// Each test gets a fresh devhost in its own sandbox. SetUp opens the sealed discovery file,
// decodes it and takes the port from its URL, and the tests then send hand-written HTTP requests
// to that port. The token from the file is the shared secret: auth() derives a request's proof
// from it and a nonce, and the answers are checked with a second code over the same token and
// nonce. No test signs in, so a well-formed and proven request ends in 409.
class BridgeBlackbox : public ::testing::Test {
protected:
    void SetUp() override {
        // The same user: the protection key lies under the sandbox's data home.
        for (const auto& [name, value] : box.env()) env.set(name, value);
        // The discovery file is read right after this line without waiting, so SetUp relies on the
        // constructor returning only once the client has written it.
        host = std::make_unique<DevhostProcess>(
            DevhostProcess::Options{.env = box.env(), .unsetEnv = Sandbox::unsetEnv()});
        auto sealed = readFile(discoveryPath());
        auto plain = account::OpenLocalSecret(sealed, account::kEndpointFilePurpose);
        // A fatal failure inside SetUp makes GoogleTest skip the test body, so no test runs with
        // an empty discovery or port 0.
        ASSERT_TRUE(plain) << plain.error().text();
        auto d = consolelaunch::decodeDiscovery(*plain);
        ASSERT_TRUE(d);
        discovery = *d;
        port = static_cast<unsigned short>(std::stoi(discovery.URL.substr(discovery.URL.rfind(':') + 1)));
    }

    std::filesystem::path discoveryPath() const { return box.dataDir() / "cli-endpoint.dat"; }
    // The proof of a request with this nonce, as corvalet-term sends it.
    std::string auth(const std::string& nonce) const {
        // The line ends in CRLF so that further header lines can be appended, as the "origin" row
        // does.
        return "Authorization: " +
               consolelaunch::authorizationValue({nonce, consolelaunch::requestMac(discovery.Token, nonce)}) + "\r\n";
    }
    RawResponse prepare(const std::string& body, const std::string& headers) {
        return roundTrip(port, httpRequest("POST", "/prepare", headers, body));
    }

    Sandbox box;
    EnvGuard env;
    // Members are destroyed in reverse order, so the process object goes before the environment
    // guard and the sandbox it runs in. Keep it declared after them.
    std::unique_ptr<DevhostProcess> host;
    consolelaunch::Discovery discovery;
    unsigned short port = 0;
};

TEST_F(BridgeBlackbox, DiscoveryFileIsProtectedAndPointsAtLoopback) {
    EXPECT_TRUE(consolelaunch::validDiscovery(discovery)) << discovery.URL;
    std::string sealed = readFile(discoveryPath());
    EXPECT_EQ(sealed.find(discovery.Token), std::string::npos) << "the token lies in the file in the clear";
    auto mode = std::filesystem::status(discoveryPath()).permissions();
    // Masking with perms::all keeps the nine rwx bits, and the comparison is exact: 0600 passes,
    // 0640 or 0400 fails.
    EXPECT_EQ(mode & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(BridgeBlackbox, AnswersEachRequestWithItsStatusAndBody) {
    struct Case {
        std::string name, method, target, headers, body;
        int status;
        std::string answer;
        bool proven;  // the request carried a valid proof: the answer must carry one too
    };
    const std::string tool = R"({"tool":"claude-code"})";
    const std::string nonce = consolelaunch::newNonce();
    // The rows with a valid proof share this one nonce, so the last rows expect 409 for a nonce
    // that earlier rows have already used.
    const std::string proven = auth(nonce);
    auto authorization = [](const std::string& value) { return "Authorization: " + value + "\r\n"; };
    // The rows also fix the order of the checks. A wrong method or target gives 404 despite a
    // valid proof, and that answer carries no proof. The oversized body gives 401 without a proof
    // but 400 with one, so the proof is judged before the body. The 2 KB body is valid JSON after
    // its 2048 spaces, and the last row shows that surrounding spaces are accepted, so its size is
    // what gets it refused.
    const std::vector<Case> cases = {
        {"GET", "GET", "/prepare", proven, "", 404, "404 page not found\n", false},
        {"query", "POST", "/prepare?x=1", proven, tool, 404, "404 page not found\n", false},
        {"other path", "POST", "/prepare/", proven, tool, 404, "404 page not found\n", false},
        {"origin", "POST", "/prepare", proven + "Origin: http://127.0.0.1\r\n", tool, 401, "unauthorized\n", false},
        {"no token", "POST", "/prepare", "", tool, 401, "unauthorized\n", false},
        {"the token in clear", "POST", "/prepare", authorization("Bearer " + discovery.Token), tool, 401,
         "unauthorized\n", false},
        {"proof in upper-case hexadecimal", "POST", "/prepare",
         [&] {
             // Upper-cases the whole header line, then cuts off the 36 characters of name and
             // scheme and puts them back in their normal spelling. Only the nonce and the code
             // stay in upper case, so the 401 can't come from a misspelt scheme.
             std::string t = proven;
             for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return "Authorization: Corvalet-HMAC-SHA256 " +
                    t.substr(std::string("AUTHORIZATION: CORVALET-HMAC-SHA256 ").size());
         }(),
         tool, 401, "unauthorized\n", false},
        {"proof of another nonce", "POST", "/prepare",
         authorization(consolelaunch::authorizationValue(
             {consolelaunch::newNonce(), consolelaunch::requestMac(discovery.Token, nonce)})),
         tool, 401, "unauthorized\n", false},
        {"proof by another token", "POST", "/prepare",
         authorization(
             consolelaunch::authorizationValue({nonce, consolelaunch::requestMac(std::string(64, 'a'), nonce)})),
         tool, 401, "unauthorized\n", false},
        {"big body without proof", "POST", "/prepare", "", std::string(2048, ' ') + tool, 401, "unauthorized\n", false},
        {"alias", "POST", "/prepare", proven, R"({"tool":"claude"})", 400, "invalid tool request\n", true},
        {"extra key", "POST", "/prepare", proven, R"({"tool":"codex","x":1})", 400, "invalid tool request\n", true},
        {"2 KB body", "POST", "/prepare", proven, std::string(2048, ' ') + tool, 400, "invalid tool request\n", true},
        {"trailing data", "POST", "/prepare", proven, tool + "{}", 400, "invalid tool request\n", true},
        {"not an object", "POST", "/prepare", proven, R"(["codex"])", 400, "invalid tool request\n", true},
        {"signed out", "POST", "/prepare", proven, tool, 409, "请先在 Corvalet 客户端登录\n", true},
        {"signed out, codex", "POST", "/prepare", proven, R"( {"tool":"codex"} )", 409, "请先在 Corvalet 客户端登录\n",
         true},
    };
    for (const auto& c : cases) {
        auto r = roundTrip(port, httpRequest(c.method, c.target, c.headers, c.body));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.answer) << c.name;
        EXPECT_TRUE(r.hasHeader("Cache-Control: no-store")) << c.name << "\n" << r.head;
        EXPECT_TRUE(r.hasHeader("X-Content-Type-Options: nosniff")) << c.name;
        EXPECT_TRUE(r.hasHeader("Content-Type: text/plain; charset=utf-8")) << c.name;
        std::string proof = r.header(consolelaunch::kAnswerProofHeader);
        if (c.proven) {
            // The expected code is computed over the status and body that actually arrived, so an
            // answer altered in either would not match its proof.
            EXPECT_TRUE(
                consolelaunch::sameMac(proof, consolelaunch::answerMac(discovery.Token, nonce, r.status, r.body)))
                << c.name << "\n"
                << r.head;
        } else {
            EXPECT_EQ(proof, "") << c.name;
        }
    }
}

TEST_F(BridgeBlackbox, SlowClientIsCutOffWithoutHoldingUpOthers) {
    int slow = connectLoopback(port);
    sendAll(slow, "POST /prepare HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // the headers never end

    // This request is sent while the first connection is still open and incomplete. The 409 shows
    // that it got all the way to the sign-in check.
    auto other = prepare(R"({"tool":"codex"})", auth(consolelaunch::newNonce()));
    EXPECT_EQ(other.status, 409) << "a stalled connection blocked another request";

    bool closed = false;
    std::string got = readUntilClosed(slow, 20000, &closed);
    ::close(slow);
    EXPECT_TRUE(closed) << "the bridge kept a connection that never finished its headers";
    // The connection is closed without a byte of answer, not even an error status.
    EXPECT_EQ(got, "");
}

TEST_F(BridgeBlackbox, ShutDownRemovesOnlyItsOwnDiscoveryFile) {
    // Stopping here also matters for the restart below: the assignment to host builds the new
    // process before it destroys the old object, so a client still running would shut down after
    // the new one had written its file.
    host->stop();
    EXPECT_FALSE(std::filesystem::exists(discoveryPath()));

    // A second client replaced the file meanwhile: the first one's shut-down leaves it alone.
    host = std::make_unique<DevhostProcess>(DevhostProcess::Options{.env = box.env(), .unsetEnv = Sandbox::unsetEnv()});
    ASSERT_TRUE(std::filesystem::exists(discoveryPath()));
    // The path stays the same and only the content changes, so a shut-down that deleted by path
    // alone would fail the last check.
    writeFile(discoveryPath(), "written by another instance");
    host->stop();
    EXPECT_EQ(readFile(discoveryPath()), "written by another instance");
}

}  // namespace
}  // namespace corvalet::testing
