// The report carries no secret: every secret of a full session (the service keys, the session's
// access and refresh tokens, an install ticket, the terminal bridge's token, a signed-in Codex's
// tokens, a proxy password, keys in files and variables) is put where a report could pick it up,
// and the copied text and the screen's data are searched for each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnosis/fixture_home.h"
#include "diagnosis/render.h"
#include "diagnosis/rules.h"

namespace corvalet::testing {
namespace {

TEST(RedactionTest, ReportCarriesNoSecretOfAFullSession) {
    const std::vector<std::string> secrets = {
        kClientKey,                                                          // the key the client wrote
        "cv-SecondAccountKey9988776655",                                     // another key of the account
        "sk-ant-api03-PersonalKeyInEnvironment00112233",                     // ANTHROPIC_API_KEY
        "sk-proj-OpenAIKeyInAuthJson4455667788",                             // auth.json
        "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJlLXBhcnQ",      // a JWT in auth.json
        "AccessTokenOfTheSession7Xq2Lm9Pz4Rt",                               // site access token
        "RefreshTokenOfTheSession1Ab2Cd3Ef4Gh",                              // site refresh token
        "TicketPassword5566aabbccdd",                                        // install ticket
        "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",  // bridge token
        "ProxyPassw0rd!x",                                                   // proxy credentials
        "ProjectTokenInLocalSettings42",                                     // a project's token
        "OldCodexKeyInShellRc77665544",                                      // a stale CORVALET_API_KEY
    };
    FixtureHome h;
    h.write(h.codexFile(), "model = \"o4\"\n");
    h.takeOver("claude-code");
    h.takeOver("codex");
    h.setUserEnv("ANTHROPIC_API_KEY", secrets[2]);
    h.setUserEnv("HTTPS_PROXY", "http://user:" + secrets[9] + "@127.0.0.1:9");
    h.setUserEnv("CORVALET_API_KEY", secrets[11]);
    h.write(h.home() / ".codex" / "auth.json", R"({"OPENAI_API_KEY": ")" + secrets[3] +
                                                   R"(", "tokens": {"id_token": ")" + secrets[4] +
                                                   R"(", "access_token": "at-)" + secrets[5] + R"("}})");
    h.write(h.project() / ".claude" / "settings.local.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": ")" + secrets[10] +
                                                                 R"(", "ANTHROPIC_BASE_URL": "https://x.test/?token=)" +
                                                                 secrets[10] + R"("}, "apiKeyHelper": "echo )" +
                                                                 secrets[1] + R"("})");

    auto o = h.options();
    o.live = diagnosis::LiveFacts{.lineName = "主 API",
                                  .lineURL = kLine,
                                  .signedIn = true,
                                  .keyName = "默认",
                                  .secrets = {secrets[0], secrets[1], secrets[5], secrets[6], secrets[7], secrets[8]}};
    diagnosis::setLiveKey(*o.live, secrets[1]);
    o.probe = [&](const std::string& var, const std::string& proxy, const std::string& line) {
        // A failing proxy whose error repeats its URL, credentials and all.
        return diagnosis::ProxyProbe{
            .proxy = proxy, .variable = var, .line = line, .error = "CONNECT " + proxy + " refused"};
    };
    o.probeLine = kLine;

    auto s = diagnosis::gather(o);
    auto report = diagnosis::diagnose(s);
    auto redact = diagnosis::redactorFor(s);
    std::string text = diagnosis::renderText(s, report, redact, {.color = false, .header = true});
    std::string screen = redact.tree(nlohmann::json(report)).dump();

    // The report is about these secrets: it did show the places they are in.
    ASSERT_NE(report.find("claude.api-key"), nullptr);
    ASSERT_NE(report.find("proxy.refuses-line"), nullptr);
    ASSERT_NE(report.find("codex.env-key-stale"), nullptr);
    for (const auto& secret : secrets) {
        // Whole, and any middle part long enough to matter.
        std::string middle = secret.substr(3, std::min<std::size_t>(10, secret.size() - 6));
        for (const auto* out : {&text, &screen}) {
            EXPECT_EQ(out->find(secret), std::string::npos) << secret << " in\n" << *out;
            EXPECT_EQ(out->find(middle), std::string::npos) << middle << " of " << secret << " in\n" << *out;
        }
    }
}

// Shapes: what looks like a secret is masked even when no one told the redactor about it.
TEST(RedactionTest, MasksWhatLooksLikeASecret) {
    diagnosis::Redactor r({}, "cv-");
    struct Row {
        const char* in;
        const char* secret;
    } rows[] = {
        {"key cv-UnknownKey1234567890 here", "UnknownKey1234567890"},
        {"Authorization: Bearer abcDEF123456789", "abcDEF123456789"},
        {"jwt eyJhbGciOi.eyJzdWIiOi.sig", "eyJhbGciOi"},
        {"http://bob:hunter2secret@proxy:8080", "hunter2secret"},
        {"\"refresh_token\": \"r1r2r3r4r5r6r7\"", "r1r2r3r4r5r6r7"},
        {"password=Sup3rSecretPass", "Sup3rSecretPass"},
        {"random 9f8e7d6c5b4a39281706f5e4d3c2b1a0ZZ end", "9f8e7d6c5b4a39281706f5e4d3c2b1a0ZZ"},
    };
    for (const auto& row : rows) EXPECT_EQ(r(row.in).find(row.secret), std::string::npos) << r(row.in);
    // Words, paths, addresses and short hashes stay readable.
    for (const char* keep : {"/home/张三/.claude/settings.json", "https://127.0.0.1:9/v1", "SHA-256 0123456789abcdef",
                             "ANTHROPIC_AUTH_TOKEN：cv-…5678（来自 ~/.claude/settings.json）"}) {
        EXPECT_EQ(r(keep), keep);
    }
}

}  // namespace
}  // namespace corvalet::testing
