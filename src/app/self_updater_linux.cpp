// Self-update on Linux: the client's package (.deb) is installed with the system's package tool
// through pkexec, and only by a client that runs from the installed package; the new client is
// started once this one has ended, because until then it would only hand itself over to this
// process (single instance).

#include <unistd.h>

#include <filesystem>

#include "app/self_updater.h"
#include "base/log.h"
#include "toolrun/launch.h"

namespace corvalet::app {

namespace {

namespace fs = std::filesystem;

// Waits (at most about a minute) until the process $1 has ended or is only waiting to be reaped,
// then starts $2. Both values are given as arguments, never as part of the script.
constexpr const char* kRelaunchScript =
    "i=0\n"
    "while [ $i -lt 600 ] && kill -0 \"$1\" 2>/dev/null; do\n"
    "  case $(cat \"/proc/$1/stat\" 2>/dev/null) in *\") Z \"*) break ;; esac\n"
    "  sleep 0.1\n"
    "  i=$((i + 1))\n"
    "done\n"
    "exec \"$2\"\n";

// The folder in its plain form without a trailing separator, links resolved where it exists.
fs::path normalFolder(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(folder, ec);
    fs::path plain = (ec ? folder : canonical).lexically_normal();
    if (!plain.has_filename() && plain.has_parent_path() && plain != plain.root_path()) plain = plain.parent_path();
    return plain;
}

}  // namespace

UpdateRoute SelfUpdater::route() const {
    if (package() == selfupdate::Package::WindowsSetup) return UpdateRoute::SetupProgram;
    std::error_code ec;
    fs::path program = ProgramPath.empty() ? fs::read_symlink("/proc/self/exe", ec) : ProgramPath;
    if (ec || program.empty()) return UpdateRoute::NotFromPackage;
    return normalFolder(program.parent_path()) == normalFolder(packageDir()) ? UpdateRoute::LinuxPackage
                                                                             : UpdateRoute::NotFromPackage;
}

base::Status SelfUpdater::installLinuxPackage(const selfupdate::Pending& pending) {
    CV_TRY_STATUS(selfupdate::InstallDeb(pending, DebInstall));
    // The package put the new client where this one was started from.
    const std::string program = (packageDir() / "corvalet").string();
    base::Status started = Relaunch ? Relaunch(program)
                                    : toolrun::StartDetached("/bin/sh", {"-c", kRelaunchScript, "corvalet-relaunch",
                                                                         std::to_string(::getpid()), program});
    if (!started) {
        // Installed, but this process keeps running the old files: say so instead of vanishing.
        base::logf("更新已安装，但没能启动新版本：%v", {started.error()});
        return base::fail(
            base::errorf("新版本 %s 已安装，但没能重新启动客户端：%w。请关闭 Corvalet 后从应用菜单重新打开。",
                         {pending.Version, started.error()}));
    }
    return {};
}

}  // namespace corvalet::app
