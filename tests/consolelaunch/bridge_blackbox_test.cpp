// The terminal bridge as corvalet-term and a hostile local caller meet it: the devhost runs the
// client's start-up, the test reads the discovery file as the same user would and talks raw HTTP.

#include <gtest/gtest.h>

#include <thread>

#include "account/local_secret.h"
#include "account/env_guard.h"
#include "consolelaunch/records.h"
#include "integration/blackbox_sandbox.h"
#include "raw_http.h"

namespace corvalet::testing {
namespace {

class BridgeBlackbox : public ::testing::Test {
protected:
    void SetUp() override {
        // The same user: the protection key lies under the sandbox's data home.
        for (const auto& [name, value] : box.env()) env.set(name, value);
        host = std::make_unique<DevhostProcess>(
            DevhostProcess::Options{.env = box.env(), .unsetEnv = Sandbox::unsetEnv()});
        auto sealed = readFile(discoveryPath());
        auto plain = account::OpenLocalSecret(sealed, account::kEndpointFilePurpose);
        ASSERT_TRUE(plain) << plain.error().text();
        auto d = consolelaunch::decodeDiscovery(*plain);
        ASSERT_TRUE(d);
        discovery = *d;
        port = static_cast<unsigned short>(std::stoi(discovery.URL.substr(discovery.URL.rfind(':') + 1)));
    }

    std::filesystem::path discoveryPath() const { return box.dataDir() / "cli-endpoint.dat"; }
    std::string auth() const { return "Authorization: Bearer " + discovery.Token + "\r\n"; }
    RawResponse prepare(const std::string& body, const std::string& headers) {
        return roundTrip(port, httpRequest("POST", "/prepare", headers, body));
    }

    Sandbox box;
    EnvGuard env;
    std::unique_ptr<DevhostProcess> host;
    consolelaunch::Discovery discovery;
    unsigned short port = 0;
};

TEST_F(BridgeBlackbox, DiscoveryFileIsProtectedAndPointsAtLoopback) {
    EXPECT_TRUE(consolelaunch::validDiscovery(discovery)) << discovery.URL;
    std::string sealed = readFile(discoveryPath());
    EXPECT_EQ(sealed.find(discovery.Token), std::string::npos) << "the token lies in the file in the clear";
    auto mode = std::filesystem::status(discoveryPath()).permissions();
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(BridgeBlackbox, AnswersEachRequestWithItsStatusAndBody) {
    struct Case {
        std::string name, method, target, headers, body;
        int status;
        std::string answer;
    };
    const std::string tool = R"({"tool":"claude-code"})";
    const std::vector<Case> cases = {
        {"GET", "GET", "/prepare", auth(), "", 404, "404 page not found\n"},
        {"query", "POST", "/prepare?x=1", auth(), tool, 404, "404 page not found\n"},
        {"other path", "POST", "/prepare/", auth(), tool, 404, "404 page not found\n"},
        {"origin", "POST", "/prepare", auth() + "Origin: http://127.0.0.1\r\n", tool, 401, "unauthorized\n"},
        {"no token", "POST", "/prepare", "", tool, 401, "unauthorized\n"},
        {"upper-case token", "POST", "/prepare", "Authorization: Bearer " + [&] {
             std::string t = discovery.Token;
             for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return t;
         }() + "\r\n", tool, 401, "unauthorized\n"},
        {"token cut short", "POST", "/prepare", "Authorization: Bearer " + discovery.Token.substr(1) + "\r\n", tool, 401,
         "unauthorized\n"},
        {"big body without token", "POST", "/prepare", "", std::string(2048, ' ') + tool, 401, "unauthorized\n"},
        {"alias", "POST", "/prepare", auth(), R"({"tool":"claude"})", 400, "invalid tool request\n"},
        {"extra key", "POST", "/prepare", auth(), R"({"tool":"codex","x":1})", 400, "invalid tool request\n"},
        {"2 KB body", "POST", "/prepare", auth(), std::string(2048, ' ') + tool, 400, "invalid tool request\n"},
        {"trailing data", "POST", "/prepare", auth(), tool + "{}", 400, "invalid tool request\n"},
        {"not an object", "POST", "/prepare", auth(), R"(["codex"])", 400, "invalid tool request\n"},
        {"signed out", "POST", "/prepare", auth(), tool, 409, "请先在 Corvalet 客户端登录\n"},
        {"signed out, codex", "POST", "/prepare", auth(), R"( {"tool":"codex"} )", 409, "请先在 Corvalet 客户端登录\n"},
    };
    for (const auto& c : cases) {
        auto r = roundTrip(port, httpRequest(c.method, c.target, c.headers, c.body));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.answer) << c.name;
        EXPECT_TRUE(r.hasHeader("Cache-Control: no-store")) << c.name << "\n" << r.head;
        EXPECT_TRUE(r.hasHeader("X-Content-Type-Options: nosniff")) << c.name;
        EXPECT_TRUE(r.hasHeader("Content-Type: text/plain; charset=utf-8")) << c.name;
    }
}

TEST_F(BridgeBlackbox, SlowClientIsCutOffWithoutHoldingUpOthers) {
    int slow = connectLoopback(port);
    sendAll(slow, "POST /prepare HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // the headers never end

    auto other = prepare(R"({"tool":"codex"})", auth());
    EXPECT_EQ(other.status, 409) << "a stalled connection blocked another request";

    bool closed = false;
    std::string got = readUntilClosed(slow, 20000, &closed);
    ::close(slow);
    EXPECT_TRUE(closed) << "the bridge kept a connection that never finished its headers";
    EXPECT_EQ(got, "");
}

TEST_F(BridgeBlackbox, ShutDownRemovesOnlyItsOwnDiscoveryFile) {
    host->stop();
    EXPECT_FALSE(std::filesystem::exists(discoveryPath()));

    // A second client replaced the file meanwhile: the first one's shut-down leaves it alone.
    host = std::make_unique<DevhostProcess>(DevhostProcess::Options{.env = box.env(), .unsetEnv = Sandbox::unsetEnv()});
    ASSERT_TRUE(std::filesystem::exists(discoveryPath()));
    writeFile(discoveryPath(), "written by another instance");
    host->stop();
    EXPECT_EQ(readFile(discoveryPath()), "written by another instance");
}

}  // namespace
}  // namespace corvalet::testing
