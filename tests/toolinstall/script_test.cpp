// Install scripts: what passes as a PowerShell script, and the fetch with its limits and redirects.

#include "toolinstall/script.h"

#include <gtest/gtest.h>

#include "support/http_test_server.h"

namespace corvalet::toolinstall {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

TEST(ValidateScript, OnlyPowerShellWithAParamBlock) {
    struct Case {
        std::string body, type;
        bool ok;
    };
    std::vector<Case> cases = {
        {"param([string]$Target)\n", "text/plain", true},
        {"\xEF\xBB\xBF  \n# comment\n[CmdletBinding()]\n  Param (\n", "application/octet-stream", true},
        {"[cmdletbinding()] param(", "", true},
        {"Write-Host hi\n", "text/plain", false},
        {"param(\n", "text/html; charset=utf-8", false},
        {"<!DOCTYPE html>\nparam(\n", "text/plain", false},
        {"<HTML>param(", "", false},
        {std::string(5000, '#') + "\nparam(", "", false},  // not within the first 4096 bytes
    };
    for (const auto& c : cases) {
        auto st = validateScript(c.body, c.type);
        EXPECT_EQ(bool(st), c.ok) << c.body.substr(0, 40);
        if (!st) {
            EXPECT_EQ(st.error().text(), "官方地址返回的内容不是 PowerShell 安装脚本（可能是网络或地区提示页面）");
        }
    }
}

TEST(FetchScript, StatusSizeAndRedirectRules) {
    std::function<TestResponse(const TestRequest&)> handler;
    HttpTestServer server([&](const TestRequest& r) { return handler(r); });
    ScriptClient client{platform::makeHttpClient({.redirects = platform::RedirectPolicy::Never, .proxyFromEnvironment = false}),
                        [](const std::string& next, int requests) -> base::Status {
                            if (requests < 5 && next.find("/ok") != std::string::npos) return {};
                            return base::fail("官方安装源返回了不支持的重定向");
                        }};
    auto fetch = [&] { return fetchScript(base::Context::background(), client, server.url() + "/install.ps1"); };

    handler = [](const TestRequest& r) {
        EXPECT_EQ(r.header("User-Agent"), "Corvalet-Official-Installer/1");
        return TestResponse::text(200, "param()\n");
    };
    EXPECT_EQ(fetch().value(), "param()\n");
    handler = [](const TestRequest&) { return TestResponse::text(404, "param()"); };
    EXPECT_EQ(fetch().error().text(), "HTTP 404");
    handler = [](const TestRequest&) { return TestResponse::text(200, "param()\n" + std::string(1048576, '#')); };
    EXPECT_EQ(fetch().error().text(), "安装脚本超过大小限制");
    handler = [](const TestRequest& r) {
        if (r.path == "/install.ps1") return TestResponse::redirect(302, "/ok/next.ps1");
        return TestResponse::text(200, "param()\n");
    };
    EXPECT_TRUE(fetch());
    handler = [](const TestRequest&) { return TestResponse::redirect(302, "/elsewhere"); };
    EXPECT_EQ(fetch().error().text(), "官方安装源返回了不支持的重定向");
    int hops = 0;
    handler = [&](const TestRequest&) { return TestResponse::redirect(302, "/ok/" + std::to_string(++hops)); };
    EXPECT_EQ(fetch().error().text(), "官方安装源返回了不支持的重定向");
    EXPECT_EQ(hops, 5);  // at most four redirects are followed
}

}  // namespace
}  // namespace corvalet::toolinstall
