#pragma once
// The install log of one run, and the small capture of a short command's output.
//
// The log takes the installer's output from several threads at once, keeps the file under
// 128 KiB (so a chatty installer cannot fill the disk), keeps the last 4 KiB for error texts,
// and passes the latest output line to the progress display at most every 250 ms.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::toolinstall {

// Removes ANSI control sequences and every control character except tab, line feed and
// carriage return.
std::string cleanOutput(std::string_view text);

// Text trimmed of surrounding white space (ASCII).
std::string_view trimSpace(std::string_view text);

class InstallLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kFileLimit = 131072;
    static constexpr std::size_t kTailLimit = 4096;

    // Creates the file, which must not exist yet, with owner-only permission.
    static base::Result<std::unique_ptr<InstallLog>> create(const std::filesystem::path& path);
    ~InstallLog();

    // Installer output. Never fails and always takes everything, so a full disk cannot block
    // the installer.
    void Write(std::string_view bytes);
    // A line of the client's own; kept in the file and the tail, never shown as progress.
    void note(std::string_view text);
    std::string Tail();
    void setEmit(std::function<void(const std::string&)> emit);
    void Close();

    // The clock of the 250 ms throttle; replaceable in tests.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

private:
    explicit InstallLog(std::FILE* file) : file_(file) {}
    void appendLocked(std::string_view cleaned);

    std::mutex mu_;
    std::FILE* file_ = nullptr;
    std::string tail_;
    std::size_t written_ = 0;
    Clock::time_point last_{};
    bool emittedOnce_ = false;
    std::function<void(const std::string&)> emit_;
};

// The first 4096 bytes of a short command's output; the rest is taken and dropped.
class LimitedOutput {
public:
    void Write(std::string_view bytes);
    std::string String();

private:
    std::mutex mu_;
    std::string data_;
};

}  // namespace corvalet::toolinstall
