#include "selfupdate/deb_install.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/path_text.h"
#include "base/spawn_posix.h"
#include "selfupdate/guard.h"

extern char** environ;

namespace corvalet::selfupdate {
namespace {

// Run as root: a fresh folder only root can write, the sealed copy read from this process's
// descriptor into it, and the package tool on that file. $1 is this process's id, $2 the
// descriptor; both are numbers this process made.
constexpr const char* kRootScript =
    "set -e\n"
    "d=$(mktemp -d)\n"
    "trap 'rm -rf \"$d\"' EXIT\n"
    "cat \"/proc/$1/fd/$2\" > \"$d/corvalet-update.deb\"\n"
    "DEBIAN_FRONTEND=noninteractive apt-get install -y \"$d/corvalet-update.deb\"\n";

// pkexec's own exit codes: the password prompt was dismissed, or no authorisation was obtained.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

base::Result<int> runAndWait(const std::vector<std::string>& argv) {
    base::SpawnVectors vectors(argv);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, vectors.program(), nullptr, nullptr, vectors.argv(), vectors.envp());
    if (rc != 0) {
        if (rc == ENOENT) return base::fail(base::Error(base::format("找不到 %s", {argv[0]}), kProgramNotFound));
        return base::fail(base::errorf("无法启动 %s：%s", {argv[0], std::strerror(rc)}));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return base::fail(base::errorf("等待 %s 失败：%s", {argv[0], std::strerror(errno)}));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The descriptor number at the end of the guard's "/proc/self/fd/N".
int sealedFdOf(const InstallerGuard& guard) {
    const std::string path = guard.programPath();
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? -1 : std::atoi(path.c_str() + slash + 1);
}

// One single-quoted shell word: every byte kept, a quote written as '\''.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string manualDebInstallCommand(const std::string& path) { return "sudo apt-get install -y " + shellWord(path); }

std::vector<std::string> debInstallCommand(const std::string& pkexec, int pid, int sealedFd) {
    return {pkexec, "/bin/sh", "-c", kRootScript, "corvalet-update", std::to_string(pid), std::to_string(sealedFd)};
}

base::Status InstallDeb(const std::optional<Pending>& pending, const DebInstallOptions& options) {
    if (!pending) return base::fail(kNoPendingUpdate);
    const std::filesystem::path path = base::pathFromUtf8(pending->Path);
    auto guard = OpenInstallerGuard(path, pending->SHA256);
    if (!guard) {
        if (guard.error().is(kInstallerTamperedKind)) {
            std::error_code ec;
            std::filesystem::remove(path, ec);  // a file that cannot be deleted fails its check again next time
        }
        return base::fail(guard.error());
    }
    const int fd = sealedFdOf(*guard);
    if (fd < 0) return base::fail(installerTampered());
    const std::string manual = manualDebInstallCommand(pending->Path);
    auto argv = debInstallCommand(options.pkexec.empty() ? "pkexec" : options.pkexec, static_cast<int>(::getpid()), fd);
    auto ran = options.run ? options.run(argv) : runAndWait(argv);
    guard->Close();
    if (!ran) {
        if (ran.error().is(kProgramNotFound)) {
            return base::fail(base::errorf(
                "没有找到 pkexec，无法以管理员身份安装更新。安装包已保存，请在终端里运行：\n%s", {manual}));
        }
        return base::fail(base::errorf("%w。安装包已保存，可以在终端里运行：\n%s", {ran.error(), manual}));
    }
    switch (*ran) {
        case 0:
            return {};
        case kPkexecDismissed:
            return base::fail(
                base::errorf("已取消管理员授权，更新没有安装。安装包已保存，也可以在终端里运行：\n%s", {manual}));
        case kPkexecNotAuthorized:
            return base::fail(
                base::errorf("没有获得管理员授权，更新没有安装。安装包已保存，可以在终端里运行：\n%s", {manual}));
        default:
            return base::fail(
                base::errorf("安装更新失败（退出码 %d）。安装包已保存，可以在终端里运行：\n%s", {*ran, manual}));
    }
}

}  // namespace corvalet::selfupdate
