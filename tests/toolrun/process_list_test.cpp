// The process list of Linux, read from /proc, with a real child process started from a folder
// with a Chinese name.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/path_text.h"
#include "base/spawn_posix.h"
#include "support/temp_dir.h"
#include "toolrun/running.h"

namespace corvalet::toolrun {
namespace {
namespace fs = std::filesystem;

// A copy of sleep installed as a tool's program and running until the test ends.
class RunningCopy {
public:
    // The file name in path becomes the image name of the process, so it decides which tool the
    // child passes for. copy_file throws when the target already exists, so a path serves for one
    // copy.
    explicit RunningCopy(const fs::path& path) : path_(path) {
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/sleep", path);
        base::SpawnVectors command({base::pathToUtf8(path), "60"});
        // posix_spawn returns once the child has replaced itself with the program.
        if (::posix_spawn(&pid_, command.program(), nullptr, nullptr, command.argv(), command.envp()) != 0) pid_ = -1;
    }
    ~RunningCopy() {
        // kill() with -1 signals every process the user may signal, and with 0 the own process
        // group, so a child that did not start must end here.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int pid() const { return pid_; }
    std::string path() const { return base::pathToUtf8(path_); }

private:
    fs::path path_;
    pid_t pid_ = -1;
};

std::optional<Proc> find(const std::vector<Proc>& procs, int pid) {
    auto it = std::find_if(procs.begin(), procs.end(), [&](const Proc& p) { return p.PID == pid; });
    if (it == procs.end()) return std::nullopt;
    return *it;
}

TEST(ProcessList, FindsAChildByItsPath) {
    testing::TempDir tmp;
    // Declared after tmp and so destroyed before it: the child is killed and reaped while its
    // folder still exists.
    RunningCopy child(tmp.path() / base::pathFromUtf8("工具 安装") / "codex");
    ASSERT_GT(child.pid(), 0);

    auto procs = ListProcesses();
    ASSERT_TRUE(procs) << procs.error().text();
    auto found = find(*procs, child.pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name, "codex");
    EXPECT_EQ(found->Path, child.path());
    auto self = find(*procs, currentProcessId());
    ASSERT_TRUE(self) << "the own process is listed too";
    EXPECT_EQ(self->Path, base::pathToUtf8(fs::read_symlink("/proc/self/exe")));

    auto running = RunningAt("codex", child.path(), ListProcesses, currentProcessId());
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_NE(std::find(running->begin(), running->end(), CliProcessInfo{child.pid(), "codex", child.path()}),
              running->end());
    // Passing the child's id as the own one turns the child into the caller, which must drop out
    // although its path matches. An empty list passes too.
    auto asOwn = RunningAt("codex", child.path(), ListProcesses, child.pid());
    ASSERT_TRUE(asOwn);
    for (const auto& p : *asOwn) EXPECT_NE(p.PID, child.pid()) << "the own process is never listed";
}

TEST(ProcessList, OtherProgramsAndReplacedFiles) {
    testing::TempDir tmp;
    RunningCopy child(tmp.path() / base::pathFromUtf8("旧版") / "codex-x86_64-unknown-linux-musl");
    ASSERT_GT(child.pid(), 0);
    fs::path other = tmp.path() / base::pathFromUtf8("新版") / "codex";
    fs::create_directories(other.parent_path());
    // Same bytes as the child's program, so the path alone can tell the two apart.
    fs::copy_file("/bin/sleep", other);

    // A failed listing counts as a test failure and gives false, so the EXPECT_FALSE below cannot
    // hide it.
    auto listed = [&](const std::string& exe) {
        auto running = RunningAt("codex", exe, ListProcesses, currentProcessId());
        EXPECT_TRUE(running) << running.error().text();
        return running &&
               std::any_of(running->begin(), running->end(), [&](const auto& p) { return p.PID == child.pid(); });
    };
    EXPECT_TRUE(listed(child.path()));
    EXPECT_FALSE(listed(base::pathToUtf8(other))) << "a copy elsewhere is another program";

    // An update replaces the program while it runs: the process still belongs to that path.
    fs::remove(base::pathFromUtf8(child.path()));
    // copy_file does not overwrite, so the old file has to go first. The child keeps running from
    // the removed file, whose link in /proc then ends in " (deleted)", while a new file stands at
    // the plain path.
    fs::copy_file("/bin/sleep", base::pathFromUtf8(child.path()));
    EXPECT_TRUE(listed(child.path()));
}

}  // namespace
}  // namespace corvalet::toolrun
