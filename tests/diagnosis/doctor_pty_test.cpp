// `corvalet doctor` as a user runs it: in a terminal (colours, exit status) and piped into a
// file (plain text), with the client closed, reading the takeover from the data folder itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/path_text.h"
#include "diagnosis/fixture_home.h"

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

[[noreturn]] void execTerm(const FixtureHome& h, std::vector<std::string> args) {
    fs::create_directories(h.project());
    if (::chdir(h.project().c_str()) != 0) ::_exit(126);
    args.insert(args.begin(), CORVALET_TERM_BINARY);
    auto env = childEnv(h);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Run inPty(const FixtureHome& h, std::vector<std::string> args) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) execTerm(h, std::move(args));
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
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        execTerm(h, std::move(args));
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

}  // namespace
}  // namespace corvalet::testing
