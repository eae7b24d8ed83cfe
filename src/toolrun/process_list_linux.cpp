#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "base/path_text.h"
#include "toolrun/process_list.h"

namespace corvalet::toolrun {

namespace fs = std::filesystem;

namespace {

// The kernel marks the image of a process whose file was replaced or removed after it started.
constexpr std::string_view kDeletedMark = " (deleted)";

std::optional<int> pidOf(const std::string& name) {
    if (name.empty() || name.size() > 9) return std::nullopt;
    int pid = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// The path of the process's image, or empty when it cannot be read (another user's process,
// a kernel thread, a process that has just ended).
std::string imagePath(const fs::path& procDir) {
    std::error_code ec;
    fs::path target = fs::read_symlink(procDir / "exe", ec);
    if (ec) return {};
    std::string path = base::pathToUtf8(target);
    // The process still runs that program: it belongs to the path it was started from.
    if (path.ends_with(kDeletedMark)) path.resize(path.size() - kDeletedMark.size());
    return path;
}

std::string commandName(const fs::path& procDir) {
    std::ifstream in(procDir / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

base::Result<std::vector<Proc>> ListProcesses() {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return base::fail(base::errorf("无法读取进程列表：%s", {ec.message()}));
    std::vector<Proc> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return base::fail(base::errorf("无法读取进程列表：%s", {ec.message()}));
        auto pid = pidOf(base::pathToUtf8(it->path().filename()));
        if (!pid) continue;
        Proc p{.PID = *pid, .Path = imagePath(it->path()), .Command = commandName(it->path())};
        p.Name = p.Path.empty() ? p.Command : base::pathToUtf8(base::pathFromUtf8(p.Path).filename());
        // Neither readable: the process ended while the list was being read.
        if (p.Name.empty()) continue;
        out.push_back(std::move(p));
    }
    return out;
}

int currentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace corvalet::toolrun
