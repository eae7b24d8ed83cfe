/*
 * Runs the update check against local HTTP servers to pin down which host's manifest decides and
 * which failures become an error. The CheckTest fixture starts three servers that answer from
 * per-host slots, so a test fills the slots first and then calls Check. Manifests are signed by
 * one of two test publishers, and the checker holds the public key of only one, so the other's
 * fail verification. The LinuxManifest tests cover the choice of package, which sets the path
 * asked for, the file type accepted and the name of the setup file.
 */
#include "selfupdate/check.h"

#include <map>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "selfupdate/download.h"
#include "selfupdate/signing.h"
#include "support/http_test_server.h"

namespace corvalet::selfupdate {
namespace {

using testing::TestRequest;
using testing::TestResponse;
using namespace std::chrono_literals;

// Used wherever a manifest here needs a well-formed sha256; no server in these tests offers a file
// with this content.
const std::string kDigest = base::sha256Hex("setup");

// Three hosts, each serving what its slot says at /client/latest.json.
class CheckTest : public ::testing::Test {
protected:
    // Checkers are built with publisher's public key; stranger signs correctly, but with a key
    // they do not hold.
    testing::TestPublisher publisher, stranger;
    // No string can be made from the number 3, so this is the count constructor: three empty
    // bodies. The braces of statuses, in contrast, list its elements.
    std::vector<std::string> bodies{3};
    std::vector<int> statuses{200, 200, 200};
    std::vector<std::unique_ptr<testing::HttpTestServer>> hosts;
    // Requests to all three hosts in order of arrival, guarded by mu because the servers' handlers
    // append to it.
    std::vector<TestRequest> seen;
    std::mutex mu;

    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            // The index is captured by value because the handler runs after the loop has ended.
            // The slots are read at each request, so what a test sets after SetUp still takes
            // effect.
            hosts.push_back(std::make_unique<testing::HttpTestServer>([this, i](const TestRequest& r) {
                {
                    std::lock_guard lock(mu);
                    seen.push_back(r);
                }
                if (r.path != "/client/latest.json") return TestResponse::text(404, "");
                return TestResponse::json(statuses[i], bodies[i]);
            }));
        }
    }
    std::string signedBy(const testing::TestPublisher& p, const std::string& version) const {
        return p.manifest(version, "https://dl.example.com/Corvalet-Setup-" + version + ".exe", kDigest).dump();
    }
    // The bases end in a slash while the servers answer only the exact path, so joining the two
    // must not double it. The Linux tests pass a base without the slash.
    Checker checker(std::string current = "1.0.8") const {
        std::vector<std::string> bases;
        for (const auto& h : hosts) bases.push_back(h->url() + "/");
        return Checker{bases, current, platform::makeHttpClient({.timeout = 5s}), publisher.publicKeyBase64()};
    }
};

TEST_F(CheckTest, FirstHostDownSecondBadSignatureThirdDecides) {
    hosts[0]->stop();
    bodies[1] = signedBy(stranger, "1.0.9");
    // Compared with the current 1.0.8, this is newer only when the parts are compared as numbers;
    // as text, "1.0.10" sorts before "1.0.8".
    bodies[2] = signedBy(publisher, "1.0.10");
    ::testing::internal::CaptureStderr();
    auto result = checker().Check(base::Context::background());
    // Ends the capture before the first assertion that can leave the test, so stderr is not left
    // redirected.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->newer);
    ASSERT_TRUE(result->latest);
    EXPECT_EQ(result->latest->Version, "1.0.10");
    EXPECT_TRUE(result->latest->Verified());
    EXPECT_NE(log.find("更新信息来自 " + hosts[1]->url() + "/，版本 1.0.9：更新信息签名校验失败，已忽略"),
              std::string::npos)
        << log;
    // Only the rejected signature is logged; the host that is down adds no line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A correctly signed manifest ends the search even if it offers nothing new. The second host's
// 9.9.9 would be an update, but a single request was seen, so that host was never asked.
TEST_F(CheckTest, FirstValidManifestDecidesEvenWhenNotNewer) {
    bodies[0] = signedBy(publisher, "1.0.8");
    bodies[1] = signedBy(publisher, "9.9.9");
    auto result = checker().Check(base::Context::background());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->newer);
    EXPECT_EQ(result->latest->Version, "1.0.8");
    // The handlers write seen under the same lock.
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Corvalet-Desktop/1.0.8");
}

// Two hosts fail on the signature in different ways, and the error returned is the first one's,
// for the missing signature.
TEST_F(CheckTest, OnlyBadSignaturesGiveTheFirstError) {
    bodies[0] = R"({"version":"1.1.0","url":"https://h/a.exe","sha256":")" + kDigest + R"("})";  // unsigned
    bodies[1] = signedBy(stranger, "1.1.0");
    statuses[2] = 500;
    // Correctly signed and newer, so the check would succeed if the body of a 500 answer were
    // used.
    bodies[2] = signedBy(publisher, "1.1.0");
    ::testing::internal::CaptureStderr();
    auto result = checker().Check(base::Context::background());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "更新信息没有签名，已忽略");
}

// A page that is not JSON, a 404 and a manifest lacking its url and digest all count as no
// manifest. The check then succeeds with latest empty, unlike a signature failure, which is
// reported.
TEST_F(CheckTest, NothingUsableIsNoUpdateAndNoError) {
    bodies[0] = "<html>维护中</html>";
    statuses[1] = 404;
    bodies[2] = R"({"version":"1.2"})";
    auto result = checker().Check(base::Context::background());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->newer);
    EXPECT_FALSE(result->latest);
}

TEST_F(CheckTest, ABadKeyIsEveryManifestsError) {
    bodies[0] = signedBy(publisher, "1.1.0");
    Checker c = checker();
    // The manifest itself is good, so the error can come only from the key.
    c.publicKey = "not a key";
    ::testing::internal::CaptureStderr();
    auto result = c.Check(base::Context::background());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "内置的更新公钥格式不对");
}

}  // namespace
}  // namespace corvalet::selfupdate

namespace corvalet::selfupdate {
namespace {

// The Linux client's own manifest: a path of its own and a package (".deb") as its file. A host
// serving the Windows manifest, at either path, never leads it to a Windows file.
TEST(LinuxManifest, OwnPathAndOnlyAPackage) {
    testing::TestPublisher publisher;
    // The server's handler refers to served, asked and mu; declared ahead of host, they outlive
    // it.
    std::map<std::string, std::string> served;  // path -> body
    std::vector<std::string> asked;
    std::mutex mu;
    testing::HttpTestServer host([&](const TestRequest& r) {
        std::lock_guard lock(mu);
        asked.push_back(r.path);
        auto it = served.find(r.path);
        return it == served.end() ? TestResponse::text(404, "") : TestResponse::json(200, it->second);
    });
    auto manifest = [&](const std::string& version, const std::string& file) {
        return publisher.manifest(version, "https://dl.example.com/" + file, kDigest).dump();
    };
    Checker linuxClient{{host.url()}, "1.0.8", platform::makeHttpClient({.timeout = 5s}), publisher.publicKeyBase64()};
    // Without this line a checker looks for the Windows setup program, as the one at the end of
    // the test does.
    linuxClient.package = Package::LinuxDeb;

    // Only the Windows manifest is published: the Linux client does not read it.
    served["/client/latest.json"] = manifest("1.0.9", "Corvalet-Setup-1.0.9.exe");
    auto none = linuxClient.Check(base::Context::background());
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->newer);
    EXPECT_FALSE(none->latest);
    // Exactly one request: a 404 at the Linux path does not lead to a try at the Windows one.
    EXPECT_EQ(asked, std::vector<std::string>{"/client/linux/latest.json"});

    // A Windows manifest at the Linux path, signed and newer: not a package, passed over.
    served["/client/linux/latest.json"] = served["/client/latest.json"];
    // The signature and version would pass, so the .exe ending alone rules it out, and it does so
    // without an error.
    none = linuxClient.Check(base::Context::background());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->latest);

    served["/client/linux/latest.json"] = manifest("1.0.9", "corvalet_1.0.9_amd64.deb");
    auto found = linuxClient.Check(base::Context::background());
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(found->newer);
    ASSERT_TRUE(found->latest);
    EXPECT_EQ(found->latest->URL, "https://dl.example.com/corvalet_1.0.9_amd64.deb");

    // The Windows client is as it was: its own path, and a package is not a setup program.
    Checker windows{{host.url()}, "1.0.8", platform::makeHttpClient({.timeout = 5s}), publisher.publicKeyBase64()};
    auto win = windows.Check(base::Context::background());
    ASSERT_TRUE(win);
    ASSERT_TRUE(win->latest);
    EXPECT_EQ(win->latest->URL, "https://dl.example.com/Corvalet-Setup-1.0.9.exe");
}

TEST(LinuxManifest, ParseRuleAndFileName) {
    // The body is unsigned and still parses: Parse judges the form, not the signature. The ending
    // is matched regardless of case, so "c.DEB" is a package.
    const std::string body = R"({"version":"1.2.3","url":"https://h/c.DEB","sha256":")" + kDigest + R"("})";
    EXPECT_TRUE(Parse(body, Package::LinuxDeb));
    // The package defaults to the Windows setup program, so the same body is now refused for its
    // ending.
    EXPECT_EQ(Parse(body).error().text(), "下载地址不是 .exe 安装包");
    const std::string exe = R"({"version":"1.2.3","url":"https://h/c.exe","sha256":")" + kDigest + R"("})";
    EXPECT_EQ(Parse(exe, Package::LinuxDeb).error().text(), "下载地址不是 .deb 安装包");
    EXPECT_EQ(manifestPath(Package::LinuxDeb), "/client/linux/latest.json");
    EXPECT_EQ(manifestPath(Package::WindowsSetup), "/client/latest.json");
    EXPECT_EQ(setupFileName("1.2.3", Package::LinuxDeb), "Corvalet-1.2.3.deb");
    EXPECT_EQ(setupFileName("1.2.3"), "Corvalet-Setup-1.2.3.exe");
}

}  // namespace
}  // namespace corvalet::selfupdate
