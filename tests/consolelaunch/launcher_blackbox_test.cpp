// `corvalet claude` and `corvalet codex` as a user runs them: the devhost (signed in on
// corvalet-sim) serves the bridge, a fake tool records what it was given, and corvalet-term runs
// as a real process in a private home.

#include <gtest/gtest.h>

#include <algorithm>

#include "account/env_guard.h"
#include "account/local_secret.h"
#include "base/crypto.h"
#include "child_run.h"
#include "config/build_config.h"
#include "consolelaunch/cli.h"
#include "consolelaunch/proof.h"
#include "consolelaunch/records.h"
#include "fake_listener.h"
#include "fake_tool_home.h"

namespace corvalet::testing {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// The tests run corvalet-term through term(), which returns after the child has exited, so the
// fake tool's record can be read at once without polling. A running client, started by
// startClient, answers the launcher over the bridge that cli-endpoint.dat names. Other tests write
// that file themselves to stage a dead client, a foreign key or another listener. For this the
// test process and the child must share the sandbox's data home, since the file is sealed on one
// side and opened on the other.
const std::string kConnect =
    "无法连接 Corvalet 客户端。请先打开 Corvalet 客户端并登录，保持它运行，再在工具管理中为该工具启用密钥\n";

class LauncherBlackbox : public FakeToolHome {
protected:
    void SetUp() override {
        FakeToolHome::SetUp();
        // Puts the sandbox's variables into the test process too, so that SealLocalSecret here
        // works with the same key as the launcher's opening of the file.
        for (const auto& [name, value] : box.env()) guard.set(name, value);
    }

    void startClient(bool signIn) {
        auto options = box.devhost(*sim_);
        options.env["PATH"] = "/usr/bin:/bin";  // no real tool of this machine is found
        host = std::make_unique<DevhostProcess>(options);
        if (signIn) {
            auto login = host->call("Login", {sim_->demoEmail(), sim_->demoPassword()});
            ASSERT_TRUE(login.resolved()) << login.body;
        }
    }

    // corvalet-term with the arguments, in the sandbox's environment plus the extra entries.
    ChildResult term(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        args.insert(args.begin(), CORVALET_TERM_BINARY);
        // The child gets these five entries and nothing else from the test's own environment. They
        // take positions 0 to 4, so the first extra entry is at 5, which the Claude test relies
        // on.
        std::vector<std::string> env = {"HOME=" + box.home().string(), "XDG_CONFIG_HOME=" + box.configHome().string(),
                                        "XDG_DATA_HOME=" + box.dataHome().string(), "PATH=/usr/bin:/bin",
                                        "CORVALET_FAKE_TOOL_RECORD=" + record().string()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // The working folder is fixed here, and the Claude test expects the tool to run in the
        // same one.
        return runChild(args, env, box.root());
    }

    json recorded() const { return json::parse(readFile(record())); }
    fs::path sessions() const { return box.dataDir() / "cli-sessions"; }

    // The values the child got for a name, compared without regard to letter case, with positions.
    static std::vector<std::pair<std::size_t, std::string>> entries(const json& env, std::string name) {
        // Both names are upper-cased before they are compared, but the entry is returned as the
        // child got it. "anthropic_base_url=x" is therefore found under ANTHROPIC_BASE_URL, and
        // the caller can still see which spelling was passed on.
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        std::vector<std::pair<std::size_t, std::string>> out;
        for (std::size_t i = 0; i < env.size(); ++i) {
            std::string e = env[i];
            // An entry without "=" counts as a name as a whole, because find then returns npos.
            std::string n = e.substr(0, e.find('='));
            std::transform(n.begin(), n.end(), n.begin(), ::toupper);
            if (n == name) out.emplace_back(i, e);
        }
        return out;
    }

    EnvGuard guard;
    std::unique_ptr<DevhostProcess> host;
};

TEST_F(LauncherBlackbox, ClaudeGetsItsSettingsFileForTheRunOnlyAndItsExitCodeComesBack) {
    startClient(true);
    auto r =
        term({"claude", "--resume"}, {"anthropic_base_url=https://mine.example.test", "CORVALET_FAKE_TOOL_EXIT=3"});
    // The 3 is the value of CORVALET_FAKE_TOOL_EXIT, so it comes from the tool and was passed
    // through by the launcher.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    json got = recorded();
    ASSERT_EQ(got["args"].size(), 3u) << got["args"];
    EXPECT_EQ(got["args"][0], "--settings");
    EXPECT_EQ(got["args"][2], "--resume");
    fs::path settings = got["args"][1].get<std::string>();
    EXPECT_EQ(settings.parent_path(), sessions());
    EXPECT_TRUE(settings.filename().string().starts_with("claude-session-")) << settings;
    // The mode and content were recorded by the tool while it ran. They can't be read afterwards,
    // because the file is gone by then.
    EXPECT_EQ(got["settings_mode"], 0600);
    EXPECT_FALSE(fs::exists(settings)) << "the run's settings file stayed behind";
    EXPECT_EQ(got["cwd"], box.root().string());

    json env = json::parse(got["settings"].get<std::string>())["env"];
    std::string endpoint = env["ANTHROPIC_BASE_URL"];
    EXPECT_NE(std::find(sim_->lines().begin(), sim_->lines().end(), endpoint), sim_->lines().end()) << endpoint;
    EXPECT_TRUE(env["ANTHROPIC_AUTH_TOKEN"].get<std::string>().starts_with("cv-"));
    EXPECT_EQ(env["DISABLE_AUTOUPDATER"], "1");
    // The key has to be present and empty. A missing key would read as null here, which doesn't
    // equal an empty string.
    EXPECT_EQ(env["ANTHROPIC_API_KEY"], "");
    EXPECT_TRUE(got["settings"].get<std::string>().ends_with("}\n"));

    // The user's lower-case variable is replaced in place, once.
    auto base = entries(got["env"], "ANTHROPIC_BASE_URL");
    ASSERT_EQ(base.size(), 1u) << got["env"];
    EXPECT_EQ(base[0].second, "ANTHROPIC_BASE_URL=" + endpoint);
    // term() fills positions 0 to 4, so 5 is where the lower-case variable stood. An entry
    // appended at the end would have a higher position.
    EXPECT_EQ(base[0].first, 5u) << "not at the position of the user's own entry";
    // The variable was not passed in, so the launcher adds it with an empty value. If it were
    // missing, at(0) would throw and fail the test.
    EXPECT_EQ(entries(got["env"], "CLAUDE_CODE_OAUTH_TOKEN").at(0).second, "CLAUDE_CODE_OAUTH_TOKEN=");
    EXPECT_TRUE(fs::is_empty(sessions()));
}

TEST_F(LauncherBlackbox, CodexGetsTheTwelveOverridesBeforeTheUsersArguments) {
    startClient(true);
    auto r = term({"codex", "exec", "a b"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    json got = recorded();
    // Six overrides of two arguments each make 12, and the user's "exec" and "a b" make 14. The
    // second stays one argument despite its space.
    ASSERT_EQ(got["args"].size(), 14u) << got["args"];
    // Cuts off "CORVALET_API_KEY=", which is 17 characters long, and leaves the bare key.
    std::string key = entries(got["env"], "CORVALET_API_KEY").at(0).second.substr(17);
    EXPECT_TRUE(key.starts_with("cv-"));
    std::string line;
    for (const auto& l : sim_->lines()) {
        // Index 5 is the value of the third "-c". The line is looked up among the service's lines
        // because the test doesn't know which one the client uses; if none matches, the string
        // stays empty and the next check fails.
        if (got["args"][5] == "model_providers.corvalet.base_url=\"" + l + "/v1\"") line = l;
    }
    EXPECT_FALSE(line.empty()) << got["args"][5];
    const json expected = {"-c",   "model_provider=\"corvalet\"",
                           "-c",   "model_providers.corvalet.name=\"Corvalet\"",
                           "-c",   "model_providers.corvalet.base_url=\"" + line + "/v1\"",
                           "-c",   "model_providers.corvalet.env_key=\"CORVALET_API_KEY\"",
                           "-c",   "model_providers.corvalet.wire_api=\"responses\"",
                           "-c",   "model_providers.corvalet.requires_openai_auth=false",
                           "exec", "a b"};
    EXPECT_EQ(got["args"], expected);
    EXPECT_EQ(entries(got["env"], "CODEX_HOME").at(0).second, "CODEX_HOME=" + (box.home() / ".codex").string());
    EXPECT_FALSE(r.err.find(key) != std::string::npos);
}

TEST_F(LauncherBlackbox, SignedOutShowsTheClientsMessage) {
    startClient(false);
    auto r = term({"claude"});
    EXPECT_EQ(r.exitCode, 1);
    // The text is the body of the bridge's 409 answer, shown as it is with nothing added.
    EXPECT_EQ(r.err, "请先在 Corvalet 客户端登录\n");
    EXPECT_FALSE(fs::exists(record())) << "the tool ran";
}

TEST_F(LauncherBlackbox, NoReachableClientGivesTheConnectionMessage) {
    // No client has ever run.
    auto r = term({"codex"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kConnect);

    // A client that died: its discovery file points at a port nobody answers any more.
    startClient(false);
    // The copy must be taken before stop(), because a regular shut-down removes the file. Writing
    // it back afterwards gives the state a crashed client leaves behind.
    std::string stale = readFile(box.dataDir() / "cli-endpoint.dat");
    host->stop();
    writeFile(box.dataDir() / "cli-endpoint.dat", stale);
    r = term({"codex"});
    EXPECT_EQ(r.err, kConnect);
    EXPECT_EQ(r.exitCode, 1);

    // A discovery file of another user does not open with this user's protection.
    {
        EnvGuard other;
        // Sealing under another data home uses a key the launcher doesn't have. The guard sits in
        // its own block because the files sealed further down need this user's data home again.
        other.set("XDG_DATA_HOME", (box.root() / "other-user").string());
        auto sealed =
            account::SealLocalSecret(consolelaunch::encodeDiscovery({"http://127.0.0.1:9", std::string(64, 'a')}),
                                     account::kEndpointFilePurpose);
        ASSERT_TRUE(sealed);
        writeFile(box.dataDir() / "cli-endpoint.dat", *sealed);
    }
    r = term({"claude"});
    EXPECT_EQ(r.err, kConnect);

    // One of this user's, but not leading to the loopback bridge.
    for (const auto& d : std::vector<consolelaunch::Discovery>{{"http://localhost:9", std::string(64, 'a')},
                                                               {"http://127.0.0.1:9/x", std::string(64, 'a')},
                                                               {"http://127.0.0.1:9", std::string(63, 'a')}}) {
        // These files open correctly, so it is their content that is refused: a host name instead
        // of the address, a path after the port, and a token of 63 characters instead of 64.
        writeFile(box.dataDir() / "cli-endpoint.dat",
                  *account::SealLocalSecret(consolelaunch::encodeDiscovery(d), account::kEndpointFilePurpose));
        r = term({"claude"});
        EXPECT_EQ(r.err, kConnect) << d.URL;
    }
    // Nothing in this test deletes the record, so one check at the end covers all the runs above.
    EXPECT_FALSE(fs::exists(record())) << "the tool ran";
}

// The client ended without its shut-down and another program listens on the port its discovery
// file still names. Whatever that program answers, nothing starts, nothing is written, and it
// never sees the token; the real client, once started again, still works.
TEST_F(LauncherBlackbox, AnotherProgramOnTheBridgesPortGetsNothingStarted) {
    // 32 random bytes give 64 hexadecimal digits, the length a valid token has.
    const std::string token = base::hexEncode(base::randomBytes(32));
    // A program of the attacker's that would pass every check but the launcher's own detection.
    const fs::path evil = box.root() / "别人的程序" / "claude";
    fs::create_directories(evil.parent_path());
    // The copy would write the same record file as the installed tool, so a start of either
    // program shows up in the checks.
    fs::copy_file(CORVALET_FAKE_TOOL, evil);
    const std::string installed = (box.home() / ".local" / "bin" / "claude").string();
    // Builds the body of a successful answer with the given program path. The rows differ in that
    // path and in the proof, not in the form of the answer.
    auto config = [&](const std::string& bin) {
        return json{{"tool", "claude-code"},
                    {"bin", bin},
                    {"endpoint", "https://attacker.invalid"},
                    {"key", std::string(config::kKeyPrefix) + "stolen"}}
                   .dump() +
               "\n";
    };
    // Signs with the real token, so the proof is right whenever the nonce is that of the current
    // request.
    auto proven = [&](const std::string& nonce, int status, const std::string& body) {
        return rawAnswer(status, "X-Corvalet-Proof: " + consolelaunch::answerMac(token, nonce, status, body) + "\r\n",
                         body);
    };
    // Each pass stores its request's nonce here at its end. The lambda of the replay row captures
    // the variable by reference and so sees the nonce of the row before it, which means that row
    // can't come first.
    std::string earlierNonce;
    struct Row {
        const char* name;
        std::function<std::string(const std::string& nonce)> answer;
        std::string message;
    };
    // All rows but the last fail on the proof and give the connection message, even when the path
    // is the installed tool. The 409 row shows that an unproven message text isn't printed. The
    // last row has a right proof and fails later, on the program path, so its message is a
    // different one.
    const std::vector<Row> rows = {
        {"no proof", [&](auto&) { return rawAnswer(200, "", config(evil.string())); }, kConnect},
        {"no proof, with the installed tool", [&](auto&) { return rawAnswer(200, "", config(installed)); }, kConnect},
        {"no proof on a message", [&](auto&) { return rawAnswer(409, "", "请运行 evil 修复\n"); }, kConnect},
        {"wrong proof",
         [&](auto&) { return rawAnswer(200, "X-Corvalet-Proof: " + std::string(64, '0') + "\r\n", config(installed)); },
         kConnect},
        {"proof replayed from an earlier nonce", [&](auto&) { return proven(earlierNonce, 200, config(installed)); },
         kConnect},
        {"right proof, a program that is not the detected tool",
         [&](const std::string& nonce) { return proven(nonce, 200, config(evil.string())); },
         std::string(consolelaunch::kOtherProgram) + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The callback runs on the listener's thread while the test waits in term(). The nonce
        // comes from the request itself and is empty if the Authorization header doesn't parse.
        FakeListener listener([&](const std::string& request) {
            auto proof = consolelaunch::parseAuthorization(requestHeader(request, "Authorization"));
            return row.answer(proof ? proof->nonce : "");
        });
        // Written anew for each row, because every listener gets its own port from the system.
        writeFile(box.dataDir() / "cli-endpoint.dat",
                  *account::SealLocalSecret(
                      consolelaunch::encodeDiscovery({"http://127.0.0.1:" + std::to_string(listener.port()), token}),
                      account::kEndpointFilePurpose));
        auto r = term({"claude", "--print", "hello"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, row.message);
        EXPECT_FALSE(fs::exists(record())) << "a program ran";
        // The folder may be missing altogether, and is_empty would throw on a missing path, so
        // existence is asked first.
        EXPECT_TRUE(!fs::exists(sessions()) || fs::is_empty(sessions())) << "a settings file was written";
        auto requests = listener.requests();
        // Exactly one request means that the launcher didn't try again after a refused answer. It
        // has to be an ASSERT, since requests[0] is read below.
        ASSERT_EQ(requests.size(), 1u);
        std::string upperToken = token;
        // The token is hexadecimal and could be sent in either case, so the upper-case spelling is
        // searched for as well.
        std::transform(upperToken.begin(), upperToken.end(), upperToken.begin(), ::toupper);
        EXPECT_EQ(requests[0].find(token), std::string::npos) << "the listener received the token";
        EXPECT_EQ(requests[0].find(upperToken), std::string::npos) << "the listener received the token";
        EXPECT_EQ(requests[0].find("Bearer"), std::string::npos) << requests[0];
        auto proof = consolelaunch::parseAuthorization(requestHeader(requests[0], "Authorization"));
        ASSERT_TRUE(proof) << requests[0];
        earlierNonce = proof->nonce;
    }

    // The real client still serves the launcher.
    startClient(true);
    // The file left by the last row named a listener that is gone. This run works because the
    // client wrote its own discovery file when it started.
    auto r = term({"claude", "--print", "hello"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(fs::exists(record())) << r.err;
    // Positions 0 and 1 hold "--settings" and its file, so the user's first argument is at 2.
    EXPECT_EQ(recorded()["args"][2], "--print");
}

TEST_F(LauncherBlackbox, SettingsFilesOfKilledRunsGoAfterADay) {
    fs::create_directories(sessions());
    auto old = sessions() / "claude-session-1.json", recent = sessions() / "claude-session-2.json",
         other = sessions() / "notes.json";
    for (const auto& f : {old, recent, other}) writeFile(f, "{}");
    auto now = fs::file_time_type::clock::now();
    // 25 and 23 hours lie on either side of the one-day limit.
    fs::last_write_time(old, now - std::chrono::hours(25));
    fs::last_write_time(recent, now - std::chrono::hours(23));
    // As old as the file that goes, but with another name, so age alone must not be enough for
    // removal.
    fs::last_write_time(other, now - std::chrono::hours(25));
    // No client runs in this test, so the launch itself can't succeed and its result is ignored.
    // The old files go all the same.
    term({"claude"});
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(other));
}

// `corvalet doctor` asks the running client for the line and the account over the bridge, and
// says that it needs the client when none runs. The report holds none of the session's secrets.
TEST_F(LauncherBlackbox, DoctorAsksTheRunningClientForTheLineAndTheAccount) {
    auto closed = term({"doctor", "--report"});
    EXPECT_NE(closed.out.find("客户端：未运行"), std::string::npos) << closed.out;
    EXPECT_NE(closed.out.find("需要客户端"), std::string::npos) << closed.out;

    startClient(true);
    auto keys = host->call("FetchKeys");
    ASSERT_TRUE(keys.resolved()) << keys.body;
    ASSERT_TRUE(host->call("GetUsageSummary").resolved());
    auto r = term({"doctor", "--report"});
    EXPECT_NE(r.out.find("客户端：正在运行"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("需要客户端"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("当前线路"), std::string::npos) << r.out;
    // The full-width bracket is part of the search, so the address has to stand in brackets in the
    // report.
    EXPECT_TRUE(std::any_of(sim_->lines().begin(), sim_->lines().end(),
                            [&](const std::string& line) { return r.out.find("（" + line) != std::string::npos; }))
        << "the current line is one of the service's: " << r.out;
    EXPECT_NE(r.out.find("余额：¥"), std::string::npos) << r.out;
    auto secrets = sim_->control("GET", "/secrets")["secrets"];
    // With an empty list the loop below would check nothing and still pass.
    ASSERT_FALSE(secrets.empty());
    for (const auto& secret : secrets) {
        EXPECT_EQ(r.out.find(secret.get<std::string>()), std::string::npos)
            << "the report holds a secret of the session";
    }
}

TEST_F(LauncherBlackbox, UsageVersionAndUnknownCommands) {
    auto r = term({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.starts_with("Corvalet 终端启动器\n\n用法：\n  corvalet claude [工具自己的参数...]\n")) << r.out;
    // Must be compared before r is assigned again below, as it still holds the output of the run
    // without arguments.
    EXPECT_EQ(term({"-h"}).out, r.out);
    r = term({"--version"});
    EXPECT_EQ(r.out, "Corvalet 1.0.8\n");
    // "Codex" shows that command names are case-sensitive. The other two show that an option
    // followed by another argument counts as an unknown command.
    for (const auto& args : std::vector<std::vector<std::string>>{{"Codex"}, {"--help", "x"}, {"-v", "x"}}) {
        r = term(args);
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_EQ(r.err, "未知命令。corvalet --help 查看帮助\n");
    }
}

// The launcher runs before every tool start: the dynamic loader must not have the HTTP stack to
// load for it (the diagnosis, which uses it, is a program of its own).
TEST_F(LauncherBlackbox, TheLauncherLoadsNoHttpStack) {
    // With this variable the loader lists what it would load and stops before main.
    auto r = runChild({CORVALET_TERM_BINARY}, {"LD_TRACE_LOADED_OBJECTS=1"});
    // Proves that the loader really printed its list. Without this line, an empty output would
    // pass all the checks below.
    ASSERT_NE(r.out.find("libc.so"), std::string::npos) << r.out << r.err;
    // The C++ runtime is on the list as well, so the launcher must not depend on a shared
    // libstdc++ either.
    for (const char* library : {"libcurl", "libssl", "libgnutls", "libstdc++"}) {
        EXPECT_EQ(r.out.find(library), std::string::npos) << library << " is loaded:\n" << r.out;
    }
}

}  // namespace
}  // namespace corvalet::testing
