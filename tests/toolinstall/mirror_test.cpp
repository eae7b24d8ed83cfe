// The mirror ticket's checks, the script rewriting and the masking of credentials.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "toolinstall/mirror.h"
#include "toolinstall/native.h"
#include "toolinstall/redactor.h"
#include "toolinstall/ticket.h"

namespace corvalet::toolinstall {
namespace {

ProxyTicket ticket(std::string url, std::string user = "t-user", std::string password = "s3cr#t/密") {
    return {.ProxyURL = std::move(url), .Username = std::move(user), .Password = std::move(password)};
}

TEST(BuildProxyURL, OnlyTheAllowedHttpsProxyWithCredentials) {
    struct Case {
        std::optional<ProxyTicket> t;
        std::string error;  // empty: accepted
    };
    std::string big(2049, 'p');
    std::vector<Case> cases = {
        {ticket("https://DL.corvalet.com:9443"), ""},
        {ticket("https://dl.corvalet.com:9443/"), ""},
        {std::nullopt, "没有返回凭证"},
        {ticket("https://dl.corvalet.com:9443", ""), "凭证格式不正确"},
        {ticket("https://dl.corvalet.com:9443", "u", ""), "凭证格式不正确"},
        {ticket("https://dl.corvalet.com:9443", std::string(513, 'u')), "凭证格式不正确"},
        {ticket("https://dl.corvalet.com:9443", "u", big), "凭证格式不正确"},
        {ticket("http://dl.corvalet.com:9443"), "代理地址格式不正确"},
        {ticket("https://dl.corvalet.com:9443/path"), "代理地址格式不正确"},
        {ticket("https://dl.corvalet.com:9443?"), "代理地址格式不正确"},
        {ticket("https://dl.corvalet.com:9443#f"), "代理地址格式不正确"},
        {ticket("https://a:b@dl.corvalet.com:9443"), "代理地址格式不正确"},
        {ticket("https://dl.corvalet.com"), "代理地址格式不正确"},
        {ticket("https://dl.corvalet.com:443"), "代理地址不在允许范围内"},
        {ticket("https://evil.example:9443"), "代理地址不在允许范围内"},
    };
    for (const auto& c : cases) {
        auto r = buildProxyURL(c.t, kProxyAllowed);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(proxyURLText(*r), "https://t-user:s3cr%23t%2F%E5%AF%86@dl.corvalet.com:9443");
        } else {
            ASSERT_FALSE(r) << (c.t ? c.t->ProxyURL : "none");
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(TicketAnswer, ExpiryFromTheTimestampOrTheLifetime) {
    using namespace std::chrono;
    auto now = sys_days(2025y / 1 / 2) + hours(3);
    EXPECT_EQ(ticketFromAnswer("u", "n", "p", "2025-01-02T11:10:00+08:00", 600, now).ExpiresAt, now + minutes(10));
    EXPECT_EQ(ticketFromAnswer("u", "n", "p", "2025-01-02T03:00:01.5Z", 0, now).ExpiresAt, now + milliseconds(1500));
    EXPECT_EQ(ticketFromAnswer("u", "n", "p", "tomorrow", 90, now).ExpiresAt, now + seconds(90));
    EXPECT_EQ(ticketFromAnswer("u", "n", "p", "2025-01-02 03:00:00", 0, now).ExpiresAt, std::nullopt);
    // Years the clock cannot hold are refused rather than wrapped around.
    EXPECT_EQ(ticketFromAnswer("u", "n", "p", "1012-01-02T11:10:00+08:00", 30, now).ExpiresAt, now + seconds(30));
    EXPECT_EQ(ticketFromAnswer("u", "n", "p", "9999-12-31T23:59:59.999999999Z", 0, now).ExpiresAt, std::nullopt);
}

TEST(RewriteScript, PointsTheDownloadBaseAtTheRelay) {
    const RelayTool* claude = relayToolFor("claude-code");
    std::string script = "param([string]$Target)\n$download_base_url = \"" + claude->officialBase + "\"\nGet \"" +
                         claude->officialBase + "/latest\"\n";
    auto out = rewriteScript(script, "claude-code", "http://127.0.0.1:5000");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              "param([string]$Target)\n$download_base_url = \"http://127.0.0.1:5000/claude-code-releases\"\nGet \""
              "http://127.0.0.1:5000/claude-code-releases/latest\"\n");

    const RelayTool* codex = relayToolFor("codex");
    std::string codexScript = "  $ReleasesBaseUri = '" + codex->officialBase + "'\r\n";
    EXPECT_EQ(rewriteScript(codexScript, "codex", "http://127.0.0.1:1").value(),
              "  $ReleasesBaseUri = 'http://127.0.0.1:1/codex'\r\n");

    // The base is only mentioned, not set: the vendor changed the script.
    EXPECT_EQ(rewriteScript("$other = \"" + claude->officialBase + "\"\n", "claude-code", "http://x").error().text(),
              "官方安装脚本格式已变化，无法使用下载加速");
    EXPECT_EQ(rewriteScript("$DOWNLOAD_BASE_URL = \"https://elsewhere\"\n", "claude-code", "http://x").error().text(),
              "官方安装脚本格式已变化，无法使用下载加速");
    EXPECT_EQ(rewriteScript(script, "gemini", "http://x").error().text(), "没有这个工具的下载加速");
}

TEST(RewriteScript, ShellScriptsSetTheBaseWithoutADollarSign) {
    const RelayTool* claude = relayToolFor("claude-code");
    const RelayTool* codex = relayToolFor("codex");
    struct Case {
        std::string tool, script, rewritten;  // empty rewritten: refused
    };
    std::vector<Case> cases = {
        {"claude-code", "#!/bin/bash\nGCS_BUCKET=\"" + claude->officialBase + "\"\ncurl \"$GCS_BUCKET/latest\"\n",
         "#!/bin/bash\nGCS_BUCKET=\"http://127.0.0.1:7/claude-code-releases\"\ncurl \"$GCS_BUCKET/latest\"\n"},
        {"codex", "#!/bin/sh\n  export RELEASES_BASE_URL='" + codex->officialBase + "'\r\n",
         "#!/bin/sh\n  export RELEASES_BASE_URL='http://127.0.0.1:7/codex'\r\n"},
        {"codex", "#!/bin/sh\nreadonly RELEASES_BASE_URL=" + codex->officialBase + "\n",
         "#!/bin/sh\nreadonly RELEASES_BASE_URL=http://127.0.0.1:7/codex\n"},
        // The shell's names are exact: another case is another variable.
        {"claude-code", "#!/bin/bash\ngcs_bucket=\"" + claude->officialBase + "\"\n", ""},
        // The PowerShell assignment does not count in a shell script, nor a mere mention.
        {"claude-code", "#!/bin/bash\n$DOWNLOAD_BASE_URL = \"" + claude->officialBase + "\"\n", ""},
        {"claude-code", "#!/bin/bash\necho " + claude->officialBase + "\nGCS_BUCKET=\"https://elsewhere\"\n", ""},
        {"codex", "#!/bin/sh\nexported RELEASES_BASE_URL=" + codex->officialBase + "\n", ""},
    };
    for (const auto& c : cases) {
        auto out = rewriteScript(c.script, c.tool, "http://127.0.0.1:7", ScriptKind::Shell);
        if (c.rewritten.empty()) {
            ASSERT_FALSE(out) << c.script;
            EXPECT_EQ(out.error().text(), "官方安装脚本格式已变化，无法使用下载加速");
        } else {
            ASSERT_TRUE(out) << c.script;
            EXPECT_EQ(*out, c.rewritten);
        }
    }
}

struct RedactorTest : ::testing::Test {
    std::string out;
    std::string user = "t-7f3a";
    std::string password = "Pa55/w0rd+Z9";
    URL proxy = buildProxyURL(ticket("https://dl.corvalet.com:9443", user, password), kProxyAllowed).value();
    SecretRedactor r{[this](std::string_view b) -> base::Status {
                         out += b;
                         return {};
                     },
                     password, user, proxy};
};

TEST_F(RedactorTest, SecretsAreSortedLongestFirstWithoutDuplicates) {
    const auto& s = r.secrets();
    for (std::size_t i = 1; i < s.size(); ++i) {
        EXPECT_TRUE(s[i - 1].size() > s[i].size() || (s[i - 1].size() == s[i].size() && s[i - 1] < s[i]));
    }
    EXPECT_EQ(std::ranges::count(s, user), 0);
    EXPECT_EQ(std::ranges::count(s, password), 1);
    EXPECT_EQ(std::ranges::count(s, base::base64Encode(user + ":" + password)), 1);
}

TEST_F(RedactorTest, APasswordSplitAtEveryPositionNeverReachesTheOutput) {
    std::vector<std::string> forms = {password,
                                      "Pa55%2Fw0rd%2BZ9",
                                      "Pa55%2Fw0rd+Z9",
                                      user + ":" + password,
                                      base::base64Encode(user + ":" + password),
                                      proxyURLText(proxy)};
    for (const auto& form : forms) {
        std::string text = "下载 " + form + " 完成\n";
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            out.clear();
            ASSERT_TRUE(r.Write(text.substr(0, cut)));
            ASSERT_TRUE(r.Write(text.substr(cut)));
            r.Flush();
            EXPECT_EQ(out.find(password), std::string::npos) << form << " cut at " << cut << ": " << out;
            EXPECT_EQ(out.find(form), std::string::npos) << form << " cut at " << cut;
            EXPECT_NE(out.find("***"), std::string::npos);
            EXPECT_TRUE(out.starts_with("下载 ")) << out;
        }
    }
}

TEST_F(RedactorTest, FlushWritesShortHeldEndsAndHidesLongOnes) {
    ASSERT_TRUE(r.Write("abc Pa55"));
    EXPECT_EQ(out, "abc ");
    r.Flush();
    EXPECT_EQ(out, "abc Pa55");
    out.clear();
    ASSERT_TRUE(r.Write("x Pa55/w0rd+"));
    r.Flush();
    EXPECT_EQ(out, "x ***");
}

TEST_F(RedactorTest, MessagesLoseMirrorCredentials) {
    EXPECT_EQ(r.String("GET https://dl.example/t/someone/other-secret/codex/x.zip failed"),
              "GET https://dl.example/t/***/codex/x.zip failed");
    EXPECT_EQ(r.String("proxy " + proxyURLText(proxy) + " refused"), "proxy *** refused");
}

}  // namespace
}  // namespace corvalet::toolinstall
