#include "selfupdate/check.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "selfupdate/signing.h"
#include "support/http_test_server.h"

namespace corvalet::selfupdate {
namespace {

using testing::TestRequest;
using testing::TestResponse;
using namespace std::chrono_literals;

const std::string kDigest = base::sha256Hex("setup");

// Three hosts, each serving what its slot says at /client/latest.json.
class CheckTest : public ::testing::Test {
protected:
    testing::TestPublisher publisher, stranger;
    std::vector<std::string> bodies{3};
    std::vector<int> statuses{200, 200, 200};
    std::vector<std::unique_ptr<testing::HttpTestServer>> hosts;
    std::vector<TestRequest> seen;
    std::mutex mu;

    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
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
    Checker checker(std::string current = "1.0.8") const {
        std::vector<std::string> bases;
        for (const auto& h : hosts) bases.push_back(h->url() + "/");
        return Checker{bases, current, platform::makeHttpClient({.timeout = 5s}), publisher.publicKeyBase64()};
    }
};

TEST_F(CheckTest, FirstHostDownSecondBadSignatureThirdDecides) {
    hosts[0]->stop();
    bodies[1] = signedBy(stranger, "1.0.9");
    bodies[2] = signedBy(publisher, "1.0.10");
    ::testing::internal::CaptureStderr();
    auto result = checker().Check(base::Context::background());
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->newer);
    ASSERT_TRUE(result->latest);
    EXPECT_EQ(result->latest->Version, "1.0.10");
    EXPECT_TRUE(result->latest->Verified());
    EXPECT_NE(log.find("更新信息来自 " + hosts[1]->url() + "/，版本 1.0.9：更新信息签名校验失败，已忽略"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(CheckTest, FirstValidManifestDecidesEvenWhenNotNewer) {
    bodies[0] = signedBy(publisher, "1.0.8");
    bodies[1] = signedBy(publisher, "9.9.9");
    auto result = checker().Check(base::Context::background());
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->newer);
    EXPECT_EQ(result->latest->Version, "1.0.8");
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "Corvalet-Desktop/1.0.8");
}

TEST_F(CheckTest, OnlyBadSignaturesGiveTheFirstError) {
    bodies[0] = R"({"version":"1.1.0","url":"https://h/a.exe","sha256":")" + kDigest + R"("})";  // unsigned
    bodies[1] = signedBy(stranger, "1.1.0");
    statuses[2] = 500;
    bodies[2] = signedBy(publisher, "1.1.0");
    ::testing::internal::CaptureStderr();
    auto result = checker().Check(base::Context::background());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "更新信息没有签名，已忽略");
}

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
    c.publicKey = "not a key";
    ::testing::internal::CaptureStderr();
    auto result = c.Check(base::Context::background());
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "内置的更新公钥格式不对");
}

}  // namespace
}  // namespace corvalet::selfupdate
