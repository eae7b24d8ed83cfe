#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/spawn_posix.h"
#include "toolinstall/execute.h"
#include "toolinstall/exit_watch.h"

namespace corvalet::toolinstall {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

base::Status Execute(const base::Context& token, const Command& command, const OutputSink& out) {
    int pipes[2];
    if (::pipe2(pipes, O_CLOEXEC) != 0) return base::fail(base::format("pipe: %s", {std::strerror(errno)}));
    Fd readEnd{pipes[0]}, writeEnd{pipes[1]};

    base::SpawnFileActions actions;
    actions.nullInput(0).dup(writeEnd.fd, 1).dup(writeEnd.fd, 2).chdir(command.Dir);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own, and so a process group of its own, so that a cancel stops whatever
    // the command started as well; and no controlling terminal, so that an unattended install
    // script that asks for a password (sudo) fails at once instead of waiting on the terminal
    // the client may have been started from.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    auto vectors = base::SpawnVectors::command(command.Path, command.Args, command.Env);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, command.Path.c_str(), actions.get(), &attr, vectors.argv(), vectors.envp());
    posix_spawnattr_destroy(&attr);
    ::close(writeEnd.fd);
    writeEnd.fd = -1;
    if (rc != 0) return base::fail(base::format("%s: %s", {command.Path, std::strerror(rc)}));

    int fd = readEnd.fd;
    auto read = [fd, &out] {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (out) out(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    };
    // The process's end is seen by a thread of its own, so that this one can wait for it, the
    // token's cancel and its deadline at once. That thread leaves the process unreaped: its id
    // (and so its group's) stays reserved until the kill below can no longer hit a stranger.
    ExitWatch watch;
    auto seeExit = [pid, &watch] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        watch.markExited();
    };
    std::thread reader, watcher;
    try {
        reader = std::thread(read);
        watcher = std::thread(seeExit);
    } catch (const std::system_error& e) {
        ::kill(-pid, SIGKILL);
        if (watcher.joinable()) watcher.join();
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (reader.joinable()) reader.join();
        return base::fail(base::format("%s: %s", {command.Path, e.what()}));
    }
    ProcessStop stop = watch.wait(token);
    // At the deadline or on cancel the whole group goes: the command may have started others.
    if (stop != ProcessStop::Exited) ::kill(-pid, SIGKILL);
    watcher.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    // Children that keep the pipe open must not hold the run: after the process has gone, its
    // group gets 3 more seconds to drain, then it is killed.
    auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<bool> readerDone{false};
    std::thread watchdog([&] {
        while (!readerDone && std::chrono::steady_clock::now() < drainEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!readerDone) ::kill(-pid, SIGKILL);
    });
    reader.join();
    readerDone = true;
    watchdog.join();

    if (stop == ProcessStop::TimedOut) return base::fail(kExecuteTimedOut);
    if (stop == ProcessStop::Cancelled) return base::fail(kExecuteCancelled);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return base::fail(base::format("exit status %d", {WEXITSTATUS(status)}));
    return base::fail(base::format("signal: %d", {WTERMSIG(status)}));
}

}  // namespace corvalet::toolinstall
