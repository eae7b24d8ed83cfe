// Asking the vendors for the latest version, with the service's site as the fall-back.

#include <gtest/gtest.h>

#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "toolinstall/native.h"

namespace corvalet::toolinstall {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

struct LatestTest : ::testing::Test {
    testing::TempDir dir;
    testing::TestPki pki;
    // Empty until a test assigns it, which has to happen before the first request arrives.
    std::function<TestResponse(const TestRequest&)> handler;
    // Declared after handler and pki because it uses both: pki issues its certificate while it is
    // being built, and it is destroyed before either of them.
    HttpTestServer server{[this](const TestRequest& r) { return handler(r); }, {.tls = pki.issueServer()}};
    Native n;
    int siteCalls = 0;

    void SetUp() override {
        testing::writeFile(dir / "ca.pem", pki.caPem());
        // The extra CA file makes the client accept the test server's certificate, and ignoring
        // the environment's proxy keeps requests to the local server from being sent elsewhere.
        n.Client = platform::HttpClientOptions{.timeout = std::chrono::seconds(5),
                                               .extraCAFiles = {(dir / "ca.pem").string()},
                                               .proxyFromEnvironment = false};
        // The first claude-code source is plain http under the reserved .example domain and cannot
        // answer. A version for that tool therefore shows that the list is followed to its second
        // entry.
        n.LatestSources = SourceMap{
            {"claude-code", {"http://insecure.example/latest", server.url() + "/claude-code-releases/latest"}},
            {"codex", {server.url() + "/codex/channels/latest"}}};
    }
};

TEST_F(LatestTest, VendorAnswers) {
    struct Case {
        std::string tool;
        TestResponse answer;
        std::string want;  // empty: falls through to the error
    };
    // Surrounding space and the "v" or "rust-v" prefix are removed, while a pre-release part
    // stays. The 500 answer carries a well-formed version, so its status alone must rule it out.
    std::vector<Case> cases = {
        {"claude-code", TestResponse::text(200, " v2.1.3\n"), "2.1.3"},
        {"codex", TestResponse::json(200, R"({"tag_name":"rust-v0.46.0"})"), "0.46.0"},
        {"codex", TestResponse::json(200, R"({"tag_name":"v0.47.0-alpha.2"})"), "0.47.0-alpha.2"},
        {"codex", TestResponse::json(200, R"({"name":"x"})"), ""},
        {"claude-code", TestResponse::text(200, "<html>"), ""},
        {"claude-code", TestResponse::redirect(302, "/elsewhere"), ""},
        {"claude-code", TestResponse::text(500, "2.1.3"), ""},
    };
    for (const auto& c : cases) {
        handler = [&](const TestRequest& r) {
            EXPECT_EQ(r.header("User-Agent"), "Corvalet-ToolVersion/1");
            return c.answer;
        };
        auto v = n.Latest(base::Context::background(), c.tool);
        // SiteLatest is not set in this test, so a vendor failure has nothing to fall back on and
        // ends in the general error.
        if (c.want.empty()) {
            EXPECT_EQ(v.error().text(), "无法获取最新版本，请检查网络或登录后重新检查");
        } else {
            EXPECT_EQ(v.value(), c.want);
        }
    }
    // An unknown tool gets an error of its own, not the one that advises checking the network.
    EXPECT_EQ(n.Latest(base::Context::background(), "gemini").error().text(), "不支持的工具");
}

TEST_F(LatestTest, TheSiteAnswersWhenTheVendorCannot) {
    handler = [](const TestRequest&) { return TestResponse::text(503, "down"); };
    // Counts before it decides, so failed answers are included in siteCalls.
    n.SiteLatest = [this](const base::Context&, const std::string& tool) -> base::Result<std::string> {
        ++siteCalls;
        if (tool == "codex") return std::string(" v0.46.1 ");
        return base::fail("尚未登录");
    };
    // The site's text is cleaned like a vendor's: " v0.46.1 " becomes "0.46.1".
    EXPECT_EQ(n.Latest(base::Context::background(), "codex").value(), "0.46.1");
    // The site's own error text is not passed on; the caller sees the general one.
    EXPECT_EQ(n.Latest(base::Context::background(), "claude-code").error().text(),
              "无法获取最新版本，请检查网络或登录后重新检查");
    // One call for each tool: the site is asked once after its vendor has failed.
    EXPECT_EQ(siteCalls, 2);
}

}  // namespace
}  // namespace corvalet::toolinstall
