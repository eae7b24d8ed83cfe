#pragma once
// Runs a built program as a child with exactly the given environment and collects its exit code
// and output, for black-box tests of command-line programs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/spawn_posix.h"
#include "support/temp_dir.h"

namespace corvalet::testing {

struct ChildResult {
    int exitCode = -1;
    std::string out, err;
};

inline ChildResult runChild(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::filesystem::path& cwd = {}) {
    TempDir tmp;
    auto outPath = tmp / "out", errPath = tmp / "err";
    base::SpawnVectors vectors(args, env);
    base::SpawnFileActions actions;
    actions.nullInput(0)
        .open(1, outPath.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
        .open(2, errPath.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
        .chdir(cwd.string());
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, vectors.program(), actions.get(), nullptr, vectors.argv(), vectors.envp());
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

}  // namespace corvalet::testing
