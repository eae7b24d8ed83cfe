/*
 * Runs a command with posix_spawn and turns the way it ended into one exit code, while a scoped
 * guard keeps the terminal's interrupt keys from ending this process.
 */
#include "base/spawn_posix.h"
#include "toolrun/foreground.h"
#include "toolrun/spawn_attr_posix.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvalet::toolrun {

namespace {

// Ignores the terminal's interrupt and quit signals for its lifetime and puts the old handling back.
class IgnoreInterrupts {
public:
    IgnoreInterrupts() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &oldInt_);
        ::sigaction(SIGQUIT, &ignore, &oldQuit_);
    }
    ~IgnoreInterrupts() {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGQUIT, &oldQuit_, nullptr);
    }

private:
    struct sigaction oldInt_ {
    }, oldQuit_{};
};

}  // namespace

std::vector<std::string> ownEnvironment() {
    std::vector<std::string> out;
    // The environ pointer itself can be null, for instance after clearenv, and then the list is
    // empty.
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

base::Result<int> runForeground(const Command& command) {
    auto vectors = base::SpawnVectors::command(command.Program, command.Args, command.Env);
    CleanSignalsAttr attr;
    // Set before the spawn, so a Ctrl+C right after the child starts cannot end this process; the
    // destructor restores the old handling on every return path.
    IgnoreInterrupts ignore;
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, vectors.program(), nullptr, attr.get(), vectors.argv(), vectors.envp());
    // posix_spawn returns its error number, so the message comes from rc and not from errno.
    if (rc != 0) return base::fail(std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return base::fail(std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a tool ended by SIGINT, signal 2, gives 130.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace corvalet::toolrun
