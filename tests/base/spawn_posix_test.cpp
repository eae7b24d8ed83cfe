// The spawn helper: the child gets exactly the arguments, environment, standard streams and folder
// it was given, whatever characters they hold.

#include "base/spawn_posix.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvalet::base {
namespace {

using testing::TempDir;

// Runs the vectors with the actions and answers the exit code.
int run(SpawnVectors& vectors, const SpawnFileActions& actions) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, vectors.program(), actions.get(), nullptr, vectors.argv(), vectors.envp()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SpawnPosix, ArgumentsEnvironmentFolderAndStreamsReachTheChild) {
    TempDir tmp;
    const auto folder = tmp / "工作 目录";
    std::filesystem::create_directory(folder);
    const auto out = tmp / "输出.txt";
    // Each argument on a line of its own, then the one variable and the folder.
    auto vectors = SpawnVectors::command(
        "/bin/sh", {"-c", "printf '%s\\n' \"$@\" \"$GREETING\" \"$(pwd)\"; cat", "sh", "带 空格", "$HOME", ""},
        std::vector<std::string>{"GREETING=你好 world"});
    SpawnFileActions actions;
    actions.nullInput(0).open(1, out.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600).nullOutput(2).chdir(folder.string());
    ASSERT_EQ(run(vectors, actions), 0);
    EXPECT_EQ(testing::readFile(out), "带 空格\n$HOME\n\n你好 world\n" + folder.string() + "\n");
}

TEST(SpawnPosix, WithoutAnEnvironmentTheChildGetsThisProcesssOwn) {
    TempDir tmp;
    ::setenv("CORVALET_SPAWN_TEST", "继承", 1);
    const auto out = tmp / "out";
    auto vectors = SpawnVectors::command("/bin/sh", {"-c", "printf %s \"$CORVALET_SPAWN_TEST\""});
    SpawnFileActions actions;
    actions.open(1, out.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(run(vectors, actions), 0);
    EXPECT_EQ(testing::readFile(out), "继承");
    ::unsetenv("CORVALET_SPAWN_TEST");
}

TEST(SpawnPosix, AnEmptyEnvironmentIsEmptyAndAnEmptyFolderChangesNothing) {
    ::setenv("CORVALET_SPAWN_TEST", "not passed on", 1);
    auto vectors = SpawnVectors::command("/bin/sh", {"-c", "env; pwd"}, std::vector<std::string>{});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    SpawnFileActions actions;
    actions.dup(fds[1], 1).chdir("");
    ASSERT_EQ(run(vectors, actions), 0);
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The shell itself adds PWD and perhaps a few of its own; none of this process's variables.
    ::unsetenv("CORVALET_SPAWN_TEST");
    EXPECT_EQ(text.find("CORVALET_SPAWN_TEST"), std::string::npos) << text;
    EXPECT_NE(text.find(std::filesystem::current_path().string() + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvalet::base
