// `corvalet doctor` as a user runs it: in a terminal (colours, exit status) and piped into a
// file (plain text); with the client closed, reading the takeover from the data folder itself,
// and with a client's terminal bridge giving the line and the account.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../consolelaunch/fake_listener.h"
#include "account/local_secret.h"
#include "base/crypto.h"
#include "base/path_text.h"
#include "consolelaunch/bridge.h"
#include "consolelaunch/records.h"
#include "diagnosis/client_status.h"
#include "diagnosis/fixture_home.h"
#include "support/scoped_env.h"

namespace corvalet::testing {
namespace {
namespace fs = std::filesystem;

struct Run {
    std::string out;
    int status = -1;
};

std::vector<std::string> childEnv(const FixtureHome& h) {
    return {"HOME=" + base::pathToUtf8(h.home()), "XDG_CONFIG_HOME=" + base::pathToUtf8(h.home() / ".config"),
            "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm"};
}

// corvalet-term's command line and environment, made before the fork: some tests run a bridge's
// threads in this process, and after a fork only the calls that allocate nothing are safe.
struct ChildCall {
    ChildCall(const FixtureHome& h, std::vector<std::string> a)
        : folder(h.project().string()), args(std::move(a)), env(childEnv(h)) {
        fs::create_directories(h.project());
        args.insert(args.begin(), CORVALET_TERM_BINARY);
        for (auto& x : args) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    [[noreturn]] void exec() {
        if (::chdir(folder.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string folder;
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;
};

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Run inPty(const FixtureHome& h, std::vector<std::string> args) {
    ChildCall call(h, std::move(args));
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) call.exec();
    Run r;
    char buf[4096];
    while (true) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        auto n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    r.status = waitFor(pid);
    ::close(master);
    return r;
}

Run piped(const FixtureHome& h, std::vector<std::string> args) {
    ChildCall call(h, std::move(args));
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        call.exec();
    }
    ::close(fds[1]);
    Run r;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    r.status = waitFor(pid);
    return r;
}

TEST(DoctorCommand, InATerminalShowsColouredFindingsAndExitsOne) {
    FixtureHome h;
    h.write(h.codexFile(), "model = \"o4\"\nprofile = \"work\"\n");
    auto r = inPty(h, {"doctor"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("\x1b[31m[问题]"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("第 2 行"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("需要客户端"));
}

TEST(DoctorCommand, PipedIsPlainTextAndReadsTheTakeoverItself) {
    FixtureHome h;
    h.write(h.claudeFile(), "{\"theme\": \"dark\"}\n");
    h.takeOver("claude-code");
    auto clean = piped(h, {"doctor"});
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_THAT(clean.out, ::testing::HasSubstr("没有需要处理的问题"));
    EXPECT_THAT(clean.out, ::testing::HasSubstr("接管：Corvalet 密钥"));
    EXPECT_EQ(clean.out.find("\x1b["), std::string::npos);

    // Edited after the switch: the takeover part finds it without the client.
    h.write(h.claudeFile(), "{\"env\": {\"ANTHROPIC_BASE_URL\": \"https://elsewhere.test\"}}\n");
    auto edited = piped(h, {"doctor"});
    EXPECT_EQ(edited.status, 1) << edited.out;
    EXPECT_THAT(edited.out, ::testing::HasSubstr("[问题]"));
    EXPECT_THAT(edited.out, ::testing::HasSubstr("被改过"));
    EXPECT_EQ(edited.out.find("\x1b["), std::string::npos);
}

TEST(DoctorCommand, ReportHasTheHeaderAndNoKey) {
    FixtureHome h;
    h.takeOver("claude-code");
    auto r = piped(h, {"doctor", "--report"});
    EXPECT_THAT(r.out, ::testing::HasSubstr("版本：Corvalet 1.0.8"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("代码页："));
    EXPECT_THAT(r.out, ::testing::HasSubstr("客户端：未运行"));
    EXPECT_EQ(r.out.find(kClientKey), std::string::npos) << r.out;
}

TEST(DoctorCommand, UnknownOptionIsRefused) {
    FixtureHome h;
    EXPECT_EQ(piped(h, {"doctor", "--colour"}).status, 2);
}

TEST(DoctorCommand, TheUsageNamesIt) {
    FixtureHome h;
    auto r = piped(h, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, ::testing::HasSubstr("\n  corvalet doctor "));
    EXPECT_THAT(r.out, ::testing::HasSubstr("\n  corvalet doctor --report "));
}

// The client's terminal bridge, in this process, sealed with the key corvalet-term finds under
// the home it is given.
class DoctorWithClient : public ::testing::Test {
protected:
    void SetUp() override { env.set("XDG_DATA_HOME", h.home() / ".local" / "share"); }

    diagnosis::LiveFacts facts() const {
        diagnosis::LiveFacts live{.lineName = "主线路",
                                  .lineURL = kLine,
                                  .lastProbe = "延迟 88 ms",
                                  .signedIn = true,
                                  .keyName = "工作密钥",
                                  .keyActive = false,
                                  .balance = "¥12.50"};
        diagnosis::setLiveKey(live, kClientKey);
        return live;
    }

    FixtureHome h;
    ScopedEnv env;
};

TEST_F(DoctorWithClient, TheRunningClientGivesTheLineAndTheAccount) {
    h.takeOver("codex");
    auto bridge = consolelaunch::Start(
        h.dataDir(),
        [](const base::Context&, const std::string&) -> base::Result<consolelaunch::Config> { return base::fail("x"); },
        [&] { return diagnosis::encodeLiveFacts(facts()); });
    ASSERT_TRUE(bridge) << bridge.error().text();
    auto r = piped(h, {"doctor", "--report"});
    EXPECT_EQ(r.status, 1) << r.out;  // the selected key is disabled
    EXPECT_THAT(r.out, ::testing::HasSubstr("客户端：正在运行"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("主线路（https://127.0.0.1:9）"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("延迟 88 ms"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("工作密钥（已停用）"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("¥12.50"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("所选密钥已停用"));
    EXPECT_EQ(r.out.find("需要客户端"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kClientKey), std::string::npos) << r.out;
}

// A listener on the port of the discovery file that cannot prove itself: whatever it answers,
// the report says the client is not running, and the listener never learns the token.
TEST_F(DoctorWithClient, AListenerThatCannotProveItselfIsNoClient) {
    const std::string token = base::hexEncode(base::randomBytes(32));
    const std::string status = diagnosis::encodeLiveFacts(facts());
    FakeListener listener([&](const std::string&) {
        return rawAnswer(200, "X-Corvalet-Proof: " + std::string(64, 'a') + "\r\n", status);
    });
    auto sealed = account::SealLocalSecret(
        consolelaunch::encodeDiscovery({"http://127.0.0.1:" + std::to_string(listener.port()), token}),
        account::kEndpointFilePurpose);
    ASSERT_TRUE(sealed) << sealed.error().text();
    h.write(h.dataDir() / consolelaunch::kDiscoveryFile, *sealed);

    auto r = piped(h, {"doctor", "--report"});
    EXPECT_THAT(r.out, ::testing::HasSubstr("客户端：未运行"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("需要客户端"));
    EXPECT_EQ(r.out.find("主线路"), std::string::npos) << r.out;
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 1u) << "corvalet doctor did not ask the listener";
    EXPECT_TRUE(requests[0].starts_with("POST /status ")) << requests[0];
    EXPECT_EQ(requests[0].find(token), std::string::npos) << "the listener received the token";
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(requests[0].find(upper), std::string::npos) << "the listener received the token";
}

}  // namespace
}  // namespace corvalet::testing
