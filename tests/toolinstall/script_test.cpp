// Install scripts: what passes as a PowerShell script and as a shell script, and the fetch with its
// limits and redirects.

#include "toolinstall/script.h"

#include <gtest/gtest.h>

#include "support/http_test_server.h"

namespace corvalet::toolinstall {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// The declared type and the body are judged separately, and either can refuse: "param(" fails as
// text/html, and an opening HTML tag fails even under text/plain or no type. A BOM, blank lines,
// comments and attributes may precede param. In the last row param starts at offset 5001, beyond
// the searched part.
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

// The interpreter's name must match as a whole, given directly or through env: "-S sh -e" passes,
// "bashful" and "zsh" do not. A good first line does not save a body with HTML further on.
TEST(ValidateScript, ShellScriptsNeedAShebangForBashOrSh) {
    struct Case {
        std::string body, type;
        bool ok;
    };
    std::vector<Case> cases = {
        {"#!/bin/bash\nset -e\n", "text/plain", true},
        {"\xEF\xBB\xBF\n  #!/usr/bin/env bash\r\necho hi\n", "application/octet-stream", true},
        {"#! /bin/sh\n", "", true},
        {"#!/usr/bin/env -S sh -e\n", "", true},
        {"#!/usr/bin/python3\nprint('x')\n", "text/plain", false},
        {"#!/usr/bin/env zsh\n", "", false},
        {"#!/bin/bashful\n", "", false},
        {"set -e\n#!/bin/bash\n", "text/plain", false},  // the "#!" line must come first
        {"#!/bin/bash\n", "text/html", false},
        {"#!/bin/bash\n<html><body>地区提示</body></html>", "text/plain", false},
        {"param([string]$Target)\n", "text/plain", false},
        {"#!", "", false},
    };
    for (const auto& c : cases) {
        // The kind must be passed here, since the two-argument form applies the PowerShell rules.
        auto st = validateScript(c.body, c.type, ScriptKind::Shell);
        EXPECT_EQ(bool(st), c.ok) << c.body.substr(0, 40);
        if (!st) {
            EXPECT_EQ(st.error().text(), "官方地址返回的内容不是 Shell 安装脚本（可能是网络或地区提示页面）");
        }
    }
    // A shell script is no PowerShell script.
    EXPECT_FALSE(validateScript("#!/bin/bash\nset -e\n", "text/plain"));
}

TEST(FetchScript, StatusSizeAndRedirectRules) {
    // The server calls whatever handler holds at that moment, so assigning it between fetches
    // changes the answers. It is declared first because it must outlive the server, whose lambda
    // refers to it.
    std::function<TestResponse(const TestRequest&)> handler;
    HttpTestServer server([&](const TestRequest& r) { return handler(r); });
    ScriptClient client{
        platform::makeHttpClient({.redirects = platform::RedirectPolicy::Never, .proxyFromEnvironment = false}),
        [](const std::string& next, int requests) -> base::Status {
            // requests counts those already sent. In the endless redirect below, /ok/1 is offered
            // after 1 request and accepted, and /ok/5 after 5 and refused.
            if (requests < 5 && next.find("/ok") != std::string::npos) return {};
            return base::fail("官方安装源返回了不支持的重定向");
        }};
    auto fetch = [&] { return fetchScript(base::Context::background(), client, server.url() + "/install.ps1"); };

    handler = [](const TestRequest& r) {
        EXPECT_EQ(r.header("User-Agent"), "Corvalet-Official-Installer/1");
        return TestResponse::text(200, "param()\n");
    };
    EXPECT_EQ(fetch().value(), "param()\n");
    // The body would pass as a script, so only the status can refuse it.
    handler = [](const TestRequest&) { return TestResponse::text(404, "param()"); };
    EXPECT_EQ(fetch().error().text(), "HTTP 404");
    // The body is 8 + 1048576 = 1048584 bytes and starts as a valid script, so its size alone is
    // at fault.
    handler = [](const TestRequest&) { return TestResponse::text(200, "param()\n" + std::string(1048576, '#')); };
    EXPECT_EQ(fetch().error().text(), "安装脚本超过大小限制");
    handler = [](const TestRequest& r) {
        if (r.path == "/install.ps1") return TestResponse::redirect(302, "/ok/next.ps1");
        return TestResponse::text(200, "param()\n");
    };
    EXPECT_TRUE(fetch());
    // This target lacks "/ok", so the callback refuses the very first redirect and its error
    // becomes the result of the fetch.
    handler = [](const TestRequest&) { return TestResponse::redirect(302, "/elsewhere"); };
    EXPECT_EQ(fetch().error().text(), "官方安装源返回了不支持的重定向");
    int hops = 0;
    handler = [&](const TestRequest&) { return TestResponse::redirect(302, "/ok/" + std::to_string(++hops)); };
    EXPECT_EQ(fetch().error().text(), "官方安装源返回了不支持的重定向");
    EXPECT_EQ(hops, 5);  // at most four redirects are followed
}

}  // namespace
}  // namespace corvalet::toolinstall
