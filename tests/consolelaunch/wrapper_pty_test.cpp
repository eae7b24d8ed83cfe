// corvalet-term's run-tool mode in a pseudo-terminal, as the console window the client opens:
// a tool that succeeds closes at once; one that fails leaves its message and waits for a key.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "child_run.h"
#include "support/temp_dir.h"

namespace corvalet::testing {
namespace {
namespace fs = std::filesystem;

// Runs the terminal binary on a pseudo-terminal and checks what the user sees and which exit code
// comes back. A test writes a small shell script with tool(), launches it through start(), follows
// the screen with readUntil(), and ends with wait(), which reaps the child and closes the master.
// Cases that need no terminal go through runChild instead and compare standard error exactly.
struct PtyRun {
    pid_t pid = -1;
    int master = -1;
    std::string seen;

    // Reads until the text appears or the terminal closes; true when it appeared.
    bool readUntil(const std::string& text) {
        char buf[1024];
        // Searching all of seen finds text split across two reads, and returns at once for text an
        // earlier call already read.
        while (seen.find(text) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            // The 30 seconds apply to each wait for output, so a child that keeps printing can
            // hold the loop longer.
            if (::poll(&p, 1, 30000) <= 0) return false;
            auto n = ::read(master, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        // A child killed by a signal gives -1, which no exit code can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

class WrapperPty : public ::testing::Test {
protected:
    std::string tool(const std::string& name, int code) {
        fs::path p = tmp / name;
        writeFile(p, "#!/bin/sh\necho tool-ran\nexit " + std::to_string(code) + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    PtyRun start(const std::vector<std::string>& args) {
        PtyRun run;
        run.pid = ::forkpty(&run.master, nullptr, nullptr, nullptr);
        if (run.pid == 0) {
            std::vector<std::string> a = {CORVALET_TERM_BINARY};
            a.insert(a.end(), args.begin(), args.end());
            std::vector<char*> argv;
            // These pointers refer into the strings of a, so a must stay unchanged until execv.
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return run;
    }

    TempDir tmp;
};

TEST_F(WrapperPty, SuccessClosesAtOnce) {
    auto run = start({"__run-tool", tool("ok", 0)});
    EXPECT_TRUE(run.readUntil("tool-ran"));
    // No key is sent and the master is still open, so a wrapper that paused here would block this
    // wait.
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.seen.find("按任意键"), std::string::npos) << run.seen;
}

TEST_F(WrapperPty, FailureWaitsForAKeyAndKeepsTheToolsCode) {
    auto run = start({"__run-tool", tool("失败的工具.sh", 3)});
    // The message drops the extension: 失败的工具.sh is shown as 失败的工具.
    ASSERT_TRUE(run.readUntil("Corvalet：失败的工具 已退出（代码 3），按任意键关闭此窗口…")) << run.seen;
    // No key yet: still waiting.
    int status = 0;
    // With WNOHANG, 0 means the child is still running; it is not reaped, so wait() can still
    // collect its code.
    EXPECT_EQ(::waitpid(run.pid, &status, WNOHANG), 0);
    ASSERT_EQ(::write(run.master, "x", 1), 1);
    EXPECT_EQ(run.wait(), 3);
}

TEST_F(WrapperPty, ArgumentsAreCheckedBeforeAnythingRuns) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    std::string script = tool("t", 0);
    fs::path plain = tmp / "data.txt";
    writeFile(plain, "no program");
    const std::vector<Case> cases = {
        {{"__run-tool"}, "用法：__run-tool <工具的绝对路径>，不接受其他参数"},
        {{"__run-tool", script, "x"}, "用法：__run-tool <工具的绝对路径>，不接受其他参数"},
        {{"__run-tool", ""}, "没有指定要启动的程序"},
        {{"__run-tool", "bin/claude"}, "程序路径必须是绝对路径：bin/claude"},
        {{"__run-tool", plain.string()}, "不支持启动这种类型的程序（只支持可执行程序和 #! 脚本）：" + plain.string()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {CORVALET_TERM_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Standard input is not a terminal here: the pause reads one byte, and end of input ends it.
        auto r = runChild(argv, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_EQ(r.err, "Corvalet：" + c.message + "\nCorvalet：按任意键关闭此窗口…\n");
    }
}

TEST_F(WrapperPty, ToolEndedByInterruptShowsItsCodeAndTheWrapperSurvives) {
    fs::path p = tmp / "interrupted";
    // The shell sends SIGINT (2) to itself, so the expected code is 128 + 2 = 130.
    writeFile(p, "#!/bin/sh\nkill -INT $$\nsleep 5\n");
    fs::permissions(p, fs::perms::owner_all);
    auto r = runChild({CORVALET_TERM_BINARY, "__run-tool", p.string()}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_EQ(r.err, "\r\nCorvalet：interrupted 已退出（代码 130），按任意键关闭此窗口…\n");
}

}  // namespace
}  // namespace corvalet::testing
