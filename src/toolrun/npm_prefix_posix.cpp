// npm's global prefix on Linux, where users move it away from the system folders (an .npmrc
// "prefix", a version manager's node) and the tools npm installs land in its bin folder.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/spawn_posix.h"
#include "platform/data_dir.h"
#include "toolrun/env.h"

extern char** environ;

namespace corvalet::toolrun {
namespace {

// npm needs Node.js to start, which takes a moment on a slow disk; a hung one is not waited for.
constexpr auto kNpmLimit = std::chrono::seconds(5);

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The first line `npm config get prefix` prints, or empty when it fails or takes too long.
std::string askNpm(const std::string& npm) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    base::SpawnFileActions actions;
    actions.nullInput(STDIN_FILENO).dup(out[1], STDOUT_FILENO).nullOutput(STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, killed as a whole
    posix_spawnattr_setpgroup(&attr, 0);
    auto vectors = base::SpawnVectors::command(npm, {"config", "get", "prefix"});
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, npm.c_str(), actions.get(), &attr, vectors.argv(), vectors.envp());
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return {};
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kNpmLimit;
    bool timedOut = false;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[512];
        ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (text.size() < 4096) text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    if (timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return trimmed(text.substr(0, text.find('\n')));
}

}  // namespace

std::string npmGlobalPrefix(const std::string& home) {
    for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
        if (auto v = platform::getEnv(name); !v.empty()) return v;
    }
    std::string userConfig = platform::getEnv("NPM_CONFIG_USERCONFIG");
    if (userConfig.empty() && !home.empty()) userConfig = home + "/.npmrc";
    if (!userConfig.empty()) {
        std::ifstream in(userConfig, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (auto prefix = npmrcPrefix(text.str(), home); !prefix.empty()) return prefix;
    }
    auto npm = LookPath("npm");
    if (!npm || npm->empty()) return {};
    std::string prefix = askNpm(*npm);
    // Only a folder npm names absolutely; anything else is no answer.
    return prefix.starts_with('/') ? prefix : std::string();
}

}  // namespace corvalet::toolrun
