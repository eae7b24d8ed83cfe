// The stand-in service's download mirror, the vendors' stand-in and the ticket's proxy, checked
// with the client's own ticket, script and version code where the client has it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/spawn_posix.h"
#include "mirror_fixture.h"
#include "toolinstall/env_list.h"
#include "toolinstall/native.h"
#include "toolinstall/script.h"
#include "toolinstall/url.h"

namespace corvalet::test {
namespace {

using platform::HttpRequest;

TEST_F(MirrorFixture, TicketNamesTheProxyTheClientAcceptsAndOpensItsToolsFiles) {
    auto t = ticket("claude-code");
    auto proxyURL = toolinstall::buildProxyURL(t, toolinstall::kProxyAllowed);
    ASSERT_TRUE(proxyURL) << proxyURL.error().text();
    ASSERT_TRUE(t.ExpiresAt);
    EXPECT_GT(*t.ExpiresAt, std::chrono::system_clock::now() + 180s);  // long enough for the client to reuse it

    // The install script from the mirror passes the client's checks and rewrites onto a relay.
    auto script = send({.url = mirrorURL(t, "/claude-code-releases/bootstrap.ps1")});
    ASSERT_EQ(script.status, 200) << script.body;
    EXPECT_TRUE(toolinstall::validateScript(script.body, script.header("Content-Type")));
    auto rewritten = toolinstall::rewriteScript(script.body, "claude-code", "http://127.0.0.1:9");
    ASSERT_TRUE(rewritten) << rewritten.error().text();
    EXPECT_NE(rewritten->find("$DOWNLOAD_BASE_URL = \"http://127.0.0.1:9/claude-code-releases\""), std::string::npos);

    auto codex = ticket("codex-cli");
    auto codexScript = send({.url = mirrorURL(codex, "/codex/install.ps1")});
    ASSERT_EQ(codexScript.status, 200);
    EXPECT_TRUE(toolinstall::rewriteScript(codexScript.body, "codex", "http://127.0.0.1:9"));

    // What the mirror refuses, and that a refusal never serves the file.
    toolinstall::ProxyTicket wrongPassword = t, unknownUser = t;
    wrongPassword.Password += "x";
    unknownUser.Username = "t-000000";
    struct Case {
        std::string name, url;
        int status;
    };
    std::vector<Case> cases = {
        {"wrong password", mirrorURL(wrongPassword, "/claude-code-releases/latest"), 403},
        {"unknown user", mirrorURL(unknownUser, "/claude-code-releases/latest"), 403},
        {"another tool's files", mirrorURL(t, "/codex/install.ps1"), 403},
        {"no ticket", mirror() + "/claude-code-releases/latest", 404},
        {"the right ticket", mirrorURL(t, "/claude-code-releases/latest"), 200},
    };
    for (const auto& c : cases) {
        auto r = send({.url = c.url});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body == "2.0.14\n", c.status == 200) << c.name;
    }
    sim_.control("POST", "/mirror/tickets/expire");
    EXPECT_EQ(send({.url = mirrorURL(t, "/claude-code-releases/latest")}).status, 403);
}

TEST_F(MirrorFixture, RangesFollowTheValidatorsAndTheFaults) {
    auto t = ticket("claude-code");
    json info = fileInfo(kClaudeExe);
    const std::string etag = info["etag"], lastModified = info["last_modified"];
    const std::string whole = send({.url = mirrorURL(t, kClaudeExe)}).body;
    ASSERT_EQ(base::sha256Hex(whole), info["sha256"]);

    struct Case {
        std::string name;
        std::vector<json> faults;
        std::string ifRange;
        int status;
        std::string etagSent;  // "-": none
        bool lastModifiedSent;
    };
    std::vector<Case> cases = {
        {"strong tag", {}, etag, 206, etag, true},
        {"date", {}, lastModified, 206, etag, true},
        {"other tag", {}, "\"0000\"", 200, etag, true},
        {"weak tag never matches", {{{"kind", "weak_etag"}}}, "W/" + etag, 200, "W/" + etag, true},
        {"weak tag, date still matches", {{{"kind", "weak_etag"}}}, lastModified, 206, "W/" + etag, true},
        {"no validators", {{{"kind", "no_validators"}}}, lastModified, 200, "-", false},
        {"whole file for a range", {{{"kind", "full_for_range"}}}, etag, 200, etag, true},
    };
    for (const auto& c : cases) {
        for (auto f : c.faults) {
            f["times"] = 1;
            fault(f);
        }
        auto r =
            send({.url = mirrorURL(t, kClaudeExe), .headers = {{"Range", "bytes=1000-"}, {"If-Range", c.ifRange}}});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.body == (c.status == 206 ? whole.substr(1000) : whole))
            << c.name << ": " << r.body.size() << " bytes";
        if (c.status == 206) {
            EXPECT_EQ(r.header("Content-Range"),
                      "bytes 1000-" + std::to_string(whole.size() - 1) + "/" + std::to_string(whole.size()));
        }
        EXPECT_EQ(r.header("ETag"), c.etagSent == "-" ? "" : c.etagSent) << c.name;
        EXPECT_EQ(r.header("Last-Modified").empty(), !c.lastModifiedSent) << c.name;
    }

    // Stall and cut after N bytes: the full length is announced, only N bytes arrive.
    fault({{"kind", "cut"}, {"after", 5000}, {"times", 1}});
    auto cut = client_->send(base::Context::background(), {.url = mirrorURL(t, kClaudeExe)});
    ASSERT_FALSE(cut);
    fault({{"kind", "stall"}, {"after", 5000}, {"times", 1}});
    auto stalled = platform::makeHttpClient({.timeout = 1500ms,
                                             .maxBodyBytes = 16u * 1024 * 1024,
                                             .extraCAFiles = {sim_.caFile()},
                                             .proxyFromEnvironment = false});
    auto stall = stalled->send(base::Context::background(), {.url = mirrorURL(t, kClaudeExe)});
    ASSERT_FALSE(stall);
    EXPECT_EQ(stall.error().kind, platform::HttpFailure::Kind::Timeout);

    // A sequence of 503s, then the file; a 404 with its own body and type.
    fault({{"kind", "status"}, {"status", 503}, {"times", 2}, {"path", "/claude-code-releases/latest"}});
    fault({{"kind", "status"},
           {"status", 404},
           {"body", "<p>gone</p>"},
           {"content_type", "text/html"},
           {"size", 70000},
           {"times", 1},
           {"path", "/claude-code-releases/2.0.14/"}});
    EXPECT_EQ(send({.url = mirrorURL(t, "/claude-code-releases/latest")}).status, 503);
    EXPECT_EQ(send({.url = mirrorURL(t, "/claude-code-releases/latest")}).status, 503);
    EXPECT_EQ(send({.url = mirrorURL(t, "/claude-code-releases/latest")}).body, "2.0.14\n");
    auto missing = send({.url = mirrorURL(t, kClaudeExe)});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("Content-Type"), "text/html");
    EXPECT_EQ(missing.body.size(), 70000u);
    EXPECT_TRUE(missing.body.starts_with("<p>gone</p><p>gone</p>"));

    // The request log names the file paths, never the ticket.
    json log = requests();
    ASSERT_FALSE(log.empty());
    for (const auto& r : log) EXPECT_EQ(r["path"].get<std::string>().find(t.Password), std::string::npos);
    EXPECT_EQ(log.back()["status"], 404);
}

// Runs curl, as a program that the Claude Code installer starts would run, with exactly the
// environment given; answers what it printed.
std::string runCurl(const std::vector<std::string>& args, const toolinstall::EnvList& env) {
    auto vectors = base::SpawnVectors::command("/usr/bin/curl", args, env);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = -1;
    int rc = 0;
    {
        base::SpawnFileActions actions;
        actions.dup(fds[1], STDOUT_FILENO);
        rc = posix_spawn(&pid, vectors.program(), actions.get(), nullptr, vectors.argv(), vectors.envp());
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return out;
}

TEST_F(MirrorFixture, TheTicketsProxyTunnelsToTheVendorsStandInWithTheTicketOnly) {
    auto t = ticket("claude-code");
    auto proxyURL = toolinstall::buildProxyURL(t, toolinstall::kProxyAllowed);
    ASSERT_TRUE(proxyURL);
    const std::string proxyHost = proxyURL->host;
    const std::string port = proxy().substr(proxy().rfind(':') + 1);
    // The installer's environment as the client makes it; only the port differs, because the
    // sim's proxy listens on a free one. curl then reaches the proxy under the ticket's host name
    // (mapped to loopback) and checks its certificate for that name.
    auto environment = [&](toolinstall::URL proxyAt) {
        proxyAt.port = port;
        return toolinstall::withProxyEnv({}, toolinstall::proxyURLText(proxyAt), proxyHost);
    };
    // Every name is mapped to loopback, so a request that bypassed the proxy could not leave the
    // machine either.
    auto fetch = [&](const toolinstall::EnvList& env, const std::string& url, const std::string& host) {
        return runCurl(
            {"-s", "-w", "\n%{http_code} %{http_connect}", "--proxy-cacert", sim_.caFile(), "--cacert", sim_.caFile(),
             "--resolve", proxyHost + ":" + port + ":127.0.0.1", "--resolve", host + ":443:127.0.0.1", url},
            env);
    };
    toolinstall::URL wrong = *proxyURL;
    wrong.password += "x";

    const std::string vendorScript = send({.url = vendors() + "/install.ps1"}).body;
    ASSERT_NE(vendorScript.find("param("), std::string::npos);
    struct Case {
        std::string name;
        toolinstall::URL proxy;
        std::string url, host;
        std::string tail;  // status of the answer and of the tunnel request
        bool body;
    };
    std::vector<Case> cases = {
        {"vendor's script", *proxyURL, "https://claude.ai/install.ps1", "claude.ai", "\n200 200", true},
        {"wrong password", wrong, "https://claude.ai/install.ps1", "claude.ai", "\n000 407", false},
        {"host outside the stand-ins", *proxyURL, "https://example.org/", "example.org", "\n000 403", false},
    };
    for (const auto& c : cases) {
        std::string out = fetch(environment(c.proxy), c.url, c.host);
        ASSERT_TRUE(out.ends_with(c.tail)) << c.name << ": " << out;
        EXPECT_EQ(out.substr(0, out.size() - c.tail.size()), c.body ? vendorScript : "") << c.name;
    }
    json log = requests();
    std::vector<std::pair<std::string, int>> tunnels;
    for (const auto& r : log) {
        if (r["server"] == "proxy") tunnels.emplace_back(r["path"], r["status"]);
    }
    EXPECT_EQ(tunnels, (std::vector<std::pair<std::string, int>>{
                           {"claude.ai:443", 200}, {"claude.ai:443", 407}, {"example.org:443", 403}}));
}

TEST_F(MirrorFixture, VendorsLatestVersionsAsTheClientParsesThem) {
    toolinstall::Native n;
    n.Client =
        platform::HttpClientOptions{.timeout = 5s, .extraCAFiles = {sim_.caFile()}, .proxyFromEnvironment = false};
    // The vendors' endpoints at their own paths, on the stand-in's address.
    auto vendorPath = [&](const std::string& tool, const std::string& tail) {
        return vendors() + toolinstall::parseURL(toolinstall::relayToolFor(tool)->officialBase)->path + tail;
    };
    n.LatestSources = toolinstall::SourceMap{{"claude-code", {vendorPath("claude-code", "/latest")}},
                                             {"codex", {vendorPath("codex", "/channels/latest")}}};
    std::vector<std::string> siteAsked;
    n.SiteLatest = [&](const base::Context&, const std::string& tool) -> base::Result<std::string> {
        siteAsked.push_back(tool);
        platform::HttpRequest request{.url = sim_.lines()[0] + "/api/client/tool-versions",
                                      .headers = {{"Authorization", "Bearer " + accessToken_}}};
        auto versions = json::parse(send(request).body);
        return versions.value(tool, "");
    };
    EXPECT_EQ(n.Latest(base::Context::background(), "claude-code").value_or("failed"), "2.0.14");
    EXPECT_EQ(n.Latest(base::Context::background(), "codex").value_or("failed"), "0.46.0");
    EXPECT_TRUE(siteAsked.empty());

    // A vendor that answers a notice page: the site's version, which is the same.
    fault({{"server", "vendor"}, {"kind", "html"}, {"times", 1}});
    EXPECT_EQ(n.Latest(base::Context::background(), "codex").value_or("failed"), "0.46.0");
    EXPECT_EQ(siteAsked, std::vector<std::string>{"codex"});
}

}  // namespace
}  // namespace corvalet::test
