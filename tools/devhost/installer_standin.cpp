/*
 * Builds an install function that acts out an installation under $HOME without using the network:
 * it writes a log, reports the phases, then copies a tool file into place. Marker files steer it,
 * and each outcome carries the tool and log path, even on failure.
 */
#include "installer_standin.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvalet::devhost {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

toolinstall::InstallFunc installerStandIn(std::string toolStandIn) {
    return [toolStandIn](const base::Context& token, const std::string& tool, const std::string& version,
                         const toolinstall::ProgressFn& progress) -> toolinstall::InstallOutcome {
        const char* homeEnv = std::getenv("HOME");
        fs::path home = homeEnv ? homeEnv : ".";
        std::string log = (home / (tool + "-standin.log")).string();
        toolinstall::Result result{.Tool = tool, .LogPath = log};
        auto say = [&](const char* phase, std::string message) {
            progress({.Tool = tool, .Phase = phase, .Message = std::move(message), .LogPath = log});
        };
        std::ofstream(log) << "stand-in installer for " << tool << " " << version << "\n";
        say("download", "正在获取官方安装程序…");
        say("install", "正在运行官方安装程序并下载工具，首次安装可能需要几分钟…");
        say("install", "Downloading " + tool + " " + (version.empty() ? "latest" : version) + "...");
        // Polls every 50 ms; waitFor returning true means the token was cancelled, which ends the
        // install as a killed process would. The hold comes before the failure check, so a test
        // can still place install-fail during the wait.
        while (fs::exists(home / "install-hold")) {
            if (token.waitFor(50ms)) return {result, base::fail("signal: killed")};
        }
        if (fs::exists(home / "install-fail")) {
            return {result,
                    base::fail("官方安装程序未成功（stand-in: exit status 1）\nInstallation failed\n安装日志：" + log)};
        }
        say("verify", "正在检测工具路径并验证版本…");
        std::string name = tool == "codex" ? "codex" : "claude";
        // An empty version gets a fixed default: codex gives "codex-cli 0.46.0", any other tool
        // "2.0.14 (Claude Code)".
        std::string line = tool == "codex" ? "codex-cli " + (version.empty() ? std::string("0.46.0") : version)
                                           : (version.empty() ? std::string("2.0.14") : version) + " (Claude Code)";
        fs::path dir = home / ".local" / "bin";
        std::error_code ec;
        fs::create_directories(dir, ec);
        fs::copy_file(toolStandIn, dir / name, fs::copy_options::overwrite_existing, ec);
        // copy_file resets ec, so a folder that could not be created shows up here as a failed
        // copy.
        if (ec) return {result, base::fail("stand-in: " + ec.message())};
        fs::permissions(dir / name, fs::perms::owner_all, ec);
        std::ofstream(dir / (name + ".version")) << line << "\n";
        result.Version = line;
        result.BinPath = (dir / name).string();
        return {result, {}};
    };
}

}  // namespace corvalet::devhost
