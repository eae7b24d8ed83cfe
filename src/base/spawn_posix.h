#pragma once
// What posix_spawn needs besides its attributes, built in one place: the argument and environment
// vectors (owning their text, so that the char* arrays stay valid for the call) and the file
// actions (standard streams and folder), released with the object. The client, corvalet-term,
// the tests and the benchmarks all start children through these.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>  // environ (a GNU extension, declared with _GNU_SOURCE, which g++ defines)

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvalet::base {

class SpawnVectors {
public:
    // args[0] is the program. Without env the child gets this process's environment as it is at
    // the time of the call.
    explicit SpawnVectors(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt)
        : args_(std::move(args)), env_(std::move(env)) {
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        if (env_) {
            for (auto& e : *env_) envp_.push_back(e.data());
            envp_.push_back(nullptr);
        }
    }
    // The program followed by its arguments.
    static SpawnVectors command(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::vector<std::string>> env = std::nullopt) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        return SpawnVectors(std::move(all), std::move(env));
    }
    // The arrays point into the strings: neither copied nor moved.
    SpawnVectors(const SpawnVectors&) = delete;
    SpawnVectors& operator=(const SpawnVectors&) = delete;

    const char* program() const { return args_.empty() ? "" : args_.front().c_str(); }
    char* const* argv() { return argv_.data(); }
    char* const* envp() { return env_ ? envp_.data() : environ; }

private:
    std::vector<std::string> args_;
    std::optional<std::vector<std::string>> env_;
    std::vector<char*> argv_, envp_;
};

// posix_spawn_file_actions_t with its destroy. Paths are copied by the add calls.
class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // fd opened on a file in the child (O_RDONLY for input, O_WRONLY … for output).
    SpawnFileActions& open(int fd, const std::string& path, int flags, mode_t mode = 0) {
        posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, mode);
        return *this;
    }
    // fd reading nothing (input) or writing nowhere (output).
    SpawnFileActions& nullInput(int fd) { return open(fd, "/dev/null", O_RDONLY); }
    SpawnFileActions& nullOutput(int fd) { return open(fd, "/dev/null", O_WRONLY); }
    // to becomes a copy of this process's from.
    SpawnFileActions& dup(int from, int to) {
        posix_spawn_file_actions_adddup2(&actions_, from, to);
        return *this;
    }
    // The child's working folder; nothing when empty.
    SpawnFileActions& chdir(const std::string& dir) {
        if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
        return *this;
    }

    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace corvalet::base
