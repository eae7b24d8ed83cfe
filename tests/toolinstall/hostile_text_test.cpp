// Text from outside (a vendor's or the site's version answer, a ticket's expiry, an install
// script, a mirror's Content-Range, the output of a tool) may be of any length. Each parser here
// runs on a thread with a 1 MiB stack, as a pattern matcher that recurses once per character
// would overflow it: the process must live and the input be refused as specified.

#include <gtest/gtest.h>

#include <chrono>

#include "support/http_test_server.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "toolinstall/content_range.h"
#include "toolinstall/native.h"
#include "toolinstall/redactor.h"
#include "toolinstall/script.h"
#include "toolinstall/ticket.h"
#include "toolinstall/version_text.h"

namespace corvalet::toolinstall {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

constexpr std::size_t kSmallStack = 1024 * 1024;

// Callers read what fn wrote to their locals as soon as this returns, so it relies on fn having
// finished by then.
void onSmallStack(const std::function<void()>& fn) { testing::runOnSmallStack(kSmallStack, fn); }

TEST(HostileText, LongVersionAnswersAreRefused) {
    testing::TempDir dir;
    testing::TestPki pki;
    // The JSON wrapper adds 15 bytes, which gives 2,000,021 against a cap of 2,097,152. So the
    // answer is not turned down for its size, and the version check has to deal with it.
    const std::string huge = "1.2.3-" + std::string(2000000, 'a');  // 2 MB, under the 2 MiB cap
    HttpTestServer server{[&](const TestRequest& r) {
                              // The two vendors answer in different forms: codex as JSON with a
                              // tag_name, the other as bare text. Both ways of reading are tried.
                              if (r.path.starts_with("/codex"))
                                  return TestResponse::json(200, R"({"tag_name":")" + huge + R"("})");
                              return TestResponse::text(200, huge);
                          },
                          {.tls = pki.issueServer()}};
    testing::writeFile(dir / "ca.pem", pki.caPem());
    Native n;
    // The client gets the test's CA so that it accepts the server's certificate, and ignores proxy
    // settings of the machine, which could lead the loopback requests elsewhere.
    n.Client = platform::HttpClientOptions{.timeout = std::chrono::seconds(20),
                                           .extraCAFiles = {(dir / "ca.pem").string()},
                                           .proxyFromEnvironment = false};
    n.LatestSources = SourceMap{{"claude-code", {server.url() + "/claude-code-releases/latest"}},
                                {"codex", {server.url() + "/codex/channels/latest"}}};
    int siteCalls = 0;
    // The fallback returns the same long text, so neither source offers a usable version. It is
    // asked once per tool, which makes two calls for the loop below.
    n.SiteLatest = [&](const base::Context&, const std::string&) -> base::Result<std::string> {
        ++siteCalls;
        return huge;
    };
    for (const std::string tool : {"claude-code", "codex"}) {
        SCOPED_TRACE(tool);
        std::string got;
        onSmallStack([&] {
            auto v = n.Latest(base::Context::background(), tool);
            // If a version is accepted by mistake, 20 characters of it are enough for the failure
            // message; the whole would be 2 MB.
            got = v ? "accepted " + v->substr(0, 20) : v.error().text();
        });
        EXPECT_EQ(got, "无法获取最新版本，请检查网络或登录后重新检查");
    }
    EXPECT_EQ(siteCalls, 2);  // the site's answer was looked at as well, and refused
}

TEST(HostileText, ParsersRefuseOrHandleLongInputs) {
    const RelayTool* claude = relayToolFor("claude-code");
    const std::string blanks(4090, ' ');
    struct Case {
        std::string name;
        // Each case turns its outcome into text, so the parser runs on the small stack and the
        // comparison happens afterwards on the test's own thread.
        std::function<std::string()> run;  // the outcome as text
        std::string want;
    };
    std::vector<Case> cases = {
        {"ticket expiry with 200,000 fraction digits falls back to the lifetime",
         [] {
             using namespace std::chrono;
             // The clock is midnight. Had the expiry been read, it would be 03:00; the lifetime of
             // 60 seconds gives 00:01, so the two outcomes cannot be confused.
             auto now = sys_days(2025y / 1 / 2);
             auto t = ticketFromAnswer("u", "n", "p", "2025-01-02T03:00:00." + std::string(200000, '1') + "Z", 60, now);
             return t.ExpiresAt == now + seconds(60) ? std::string("lifetime") : std::string("other");
         },
         "lifetime"},
        {"install script with a 200 KB download-base line is still rewritten",
         [&] {
             // The long run of blanks stands between the address and a comment on the same line,
             // so a match on the whole line has to cross it.
             std::string script = "param()\n$DOWNLOAD_BASE_URL = \"" + claude->officialBase + "\"" +
                                  std::string(200 * 1024, ' ') + "# end\n";
             auto out = rewriteScript(script, "claude-code", "http://127.0.0.1:9/s");
             if (!out) return out.error().text();
             // The closing quote in the search text shows that the address ends there and that
             // nothing of the old one is left behind it.
             return out->find("http://127.0.0.1:9/s/claude-code-releases\"") != std::string::npos
                        ? std::string("rewritten")
                        : std::string("unchanged");
         },
         "rewritten"},
        {"install script whose 200 KB line sets another base",
         [] {
             // The line has the right variable but not the official address, so the rewrite must
             // fail with an error instead of handing back a script that downloads from elsewhere.
             std::string script =
                 "param()\n$DOWNLOAD_BASE_URL = \"https://elsewhere/" + std::string(200 * 1024, 'x') + "\"\n";
             auto out = rewriteScript(script, "claude-code", "http://127.0.0.1:9/s");
             return out ? std::string("rewritten") : out.error().text();
         },
         "官方安装脚本格式已变化，无法使用下载加速"},
        {"script head of blanks without a parameter block",
         [&] {
             // Two runs of 4,090 blanks with nothing after them: the search for a parameter block
             // must end and report that there is none.
             auto st = validateScript("# x\n" + blanks + "\n" + blanks, "text/plain");
             return st ? std::string("accepted") : st.error().text();
         },
         "官方地址返回的内容不是 PowerShell 安装脚本（可能是网络或地区提示页面）"},
        {"script whose parameter block follows a long run of blanks",
         [&] {
             // The counterpart of the case above: the block is there after 4,000 blanks. It is
             // accepted in capitals and with a space before the parenthesis.
             auto st = validateScript("# x\n[CmdletBinding()]" + std::string(4000, ' ') + "PARAM (", "text/plain");
             return st ? std::string("accepted") : st.error().text();
         },
         "accepted"},
        {"Content-Range with 60,000 digits",
         [] {
             // 60,000 nines fit no built-in integer type, so the number must be refused and not
             // wrapped to a small one.
             return parseContentRange("bytes " + std::string(60000, '9') + "-1/2") ? std::string("parsed")
                                                                                   : std::string("refused");
         },
         "refused"},
        {"version output with a 4 KB line",
         [] {
             // The line is 4,096 characters long, six for "1.2.3-" and 4,090 for the rest. It must
             // give no version, not a shortened one.
             auto m = matchVersionLine("claude-code", "1.2.3-" + std::string(4090, 'a'));
             return m ? m->second : std::string("no version");
         },
         "no version"},
        {"version output with a long line and then the version",
         [] {
             // A long line without a version must not end the search; the match comes from the
             // second line.
             auto m = matchVersionLine("codex", std::string(4000, ' ') + "x\ncodex-cli 0.46.0");
             return m ? m->second : std::string("no version");
         },
         "0.46.0"},
        {"version syntax of 2 MB",
         [] {
             return isVersionSyntax("1.2.3-" + std::string(2000000, 'a')) ? std::string("valid")
                                                                          : std::string("invalid");
         },
         "invalid"},
        {"version syntax at the length bound",
         [] {
             // "1.2.3-" is six characters, so the text is exactly kMaxVersionText long: the bound
             // itself is still valid.
             return isVersionSyntax("1.2.3-" + std::string(kMaxVersionText - 6, 'a')) ? std::string("valid")
                                                                                      : std::string("invalid");
         },
         "valid"},
        {"error text with an 8 KB mirror path",
         [] {
             // Neither "pw" nor "user" occurs in the text, so the two long parts after /t/ must be
             // hidden because of their place in the path. Both together become one ***.
             SecretRedactor r{[](std::string_view) -> base::Status { return {}; }, "pw", "user", std::nullopt};
             return r.String("GET /t/" + std::string(8000, 'u') + "/" + std::string(8000, 'p') + "/codex/x failed");
         },
         "GET /t/***/codex/x failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        onSmallStack([&] { got = c.run(); });
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace corvalet::toolinstall
