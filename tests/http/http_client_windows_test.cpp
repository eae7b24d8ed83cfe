// What the WinHTTP client reads from the system by name, under Wine: the proxy variables from the
// wide environment and the extra CA file by its wide path, so that text the ANSI code page cannot
// hold (a user folder named 张三, a proxy's host in Chinese) arrives as it is.

#include <windows.h>

#include <gtest/gtest.h>

#include "base/path_text.h"
#include "base/wide_text_windows.h"
#include "platform/http_client.h"
#include "platform/http_client_internal.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace corvalet::platform {
namespace {

using namespace std::chrono_literals;

// Sets (or with nullptr removes) a variable of the process environment through the wide API only,
// as a parent process or the system hands it over.
struct WideEnv {
    std::wstring name;
    WideEnv(const wchar_t* n, const std::string& utf8) : name(n) {
        ::SetEnvironmentVariableW(n, base::widen(utf8).c_str());
    }
    ~WideEnv() { ::SetEnvironmentVariableW(name.c_str(), nullptr); }
};

TEST(WinHttpNames, EnvironmentIsReadWide) {
    struct Case {
        const wchar_t* name;
        std::string value;
    };
    const Case cases[] = {
        {L"HTTPS_PROXY", "http://代理.例子.测试:8080"},
        {L"NO_PROXY", "内部.例子,localhost"},
        {L"http_proxy", "http://127.0.0.1:3128"},
    };
    for (const auto& c : cases) {
        WideEnv set(c.name, c.value);
        EXPECT_EQ(detail::environmentText(base::narrow(c.name).c_str()), c.value);
    }
    EXPECT_EQ(detail::environmentText("CORVALET_NOT_SET_ANYWHERE"), "");
}

TEST(WinHttpNames, ExtraCAFileIsOpenedByItsWidePath) {
    testing::TempDir dir;
    const std::filesystem::path file = dir / "证书" / "额外的 CA.pem";
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    testing::writeFile(file, pem);
    EXPECT_EQ(detail::readCertificateFile(base::pathToUtf8(file)), pem);
    EXPECT_EQ(detail::readCertificateFile(base::pathToUtf8(dir / "证书" / "没有.pem")), "");
}

// The client takes its proxy from the environment the process really has, not from a narrow copy
// the C runtime made at start-up.
TEST(WinHttpNames, ProxyVariableSetThroughTheWideEnvironmentIsUsed) {
    std::string target;
    testing::HttpTestServer proxy([&](const testing::TestRequest& r) {
        target = r.target;
        return testing::TestResponse::text(200, "via proxy");
    });
    WideEnv set(L"http_proxy", proxy.url());
    auto client = makeHttpClient({.timeout = 10s});
    auto result =
        client->send(base::Context::background(), HttpRequest{.url = "http://service.corvalet.invalid/v1/models"});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "via proxy");
    EXPECT_EQ(proxy.requestCount(), 1);
}

}  // namespace
}  // namespace corvalet::platform
