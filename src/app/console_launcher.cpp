// The launch from the window, and the working folder of each tool, shown on the tools screen and
// used when a tool is launched.

#include "app/console_launcher.h"

#include <filesystem>

#include "app/working_dir.h"
#include "appcore/core.h"
#include "base/path_text.h"
#include "platform/data_dir.h"
#include "toolrun/detect.h"
#include "toolrun/launch.h"
#include "toolrun/tool.h"

namespace corvalet::app {

namespace {

std::string toolDisplayName(const std::string& tool) { return tool == "codex" ? "Codex" : "Claude Code"; }

}  // namespace

ConsoleLauncher::ConsoleLauncher(FeatureContext ctx, std::shared_ptr<account::Service> svc)
    : ctx_(std::move(ctx)), svc_(std::move(svc)) {}

// The bridge's threads call prepareConsole on this object, so the bridge has to be closed before
// the members are destroyed.
ConsoleLauncher::~ConsoleLauncher() { stop(); }

toolrun::Env ConsoleLauncher::toolEnvironment() const {
    if (ToolEnv) return ToolEnv();
    return toolrun::RealEnv(toolrun::LookPath);
}

std::string ConsoleLauncher::GetToolWorkingDir(const std::string& tool) const {
    return rememberedWorkingDir(ctx_.coreOrNull().get(), tool);
}

base::Result<std::string> ConsoleLauncher::PickWorkingDir(const std::string& tool) {
    auto c = CV_TRY(ctx_.requireCore());
    CV_TRY_STATUS(appcore::checkTool(tool));
    std::string start = GetToolWorkingDir(tool);
    // With no remembered folder the dialog starts at the home folder; if that is unknown too,
    // start stays empty.
    if (start.empty()) {
        if (auto home = platform::homeDir()) start = base::pathToUtf8(*home);
    }
    auto win = ctx_.window->get();
    if (!win) return std::string();
    std::string chosen = CV_TRY(win->window->pickFolder("选择 " + toolDisplayName(tool) + " 的工作目录", start));
    // An empty string is a success that means nothing was chosen. It returns before SetWorkingDir,
    // so the remembered folder stays as it was.
    if (chosen.empty()) return std::string();
    CV_TRY_STATUS(c->SetWorkingDir(tool, chosen));
    return chosen;
}

base::Status ConsoleLauncher::LaunchTool(const std::string& tool) {
    if (!toolrun::findTool(tool)) return base::fail(toolrun::kUnsupportedTool);
    auto c = CV_TRY(ctx_.requireCore());
    std::string dir = c->WorkingDir(tool);
    // An empty folder and one of blanks only both give npos, so both count as not chosen.
    if (dir.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return base::fail("请先选择工作目录");
    std::error_code ec;
    // The error_code overload returns false for a folder that cannot be examined, where the other
    // overload would throw.
    if (!std::filesystem::is_directory(base::pathFromUtf8(dir), ec)) return base::fail("工作目录不存在，请重新选择");
    toolrun::Env env = toolEnvironment();
    if (!toolrun::Detect(tool, env)) return base::fail("没有检测到该工具，请先在工具管理中安装");
    // Prepared after the folder and tool checks, so a launch that fails on those never waits for
    // the account service.
    auto profile = CV_TRY(prepareLaunchProfile(ctx_.window->lifetime(), tool));

    toolrun::Starter start = StartConsole;
    if (!start) {
        // The wrapper's path is looked up once here and captured by value, so the starter does not
        // depend on this object.
        std::string wrapper = WrapperLookup ? WrapperLookup() : toolrun::wrapperLocation();
        start = [wrapper](const toolrun::ToolLaunch& launch) { return toolrun::StartInConsole(launch, wrapper); };
    }
    // With a service key the client keeps the tool's version in step, not the tool itself.
    if (tool == "claude-code" && !profile.Key.empty()) {
        // The present starter is moved into the capture before start is assigned again, so inner
        // is the earlier starter and the new one does not call itself. The launch arrives const,
        // so the variable is added to a copy.
        start = [inner = std::move(start)](const toolrun::ToolLaunch& launch) {
            toolrun::ToolLaunch withFlag = launch;
            withFlag.Env.push_back("DISABLE_AUTOUPDATER=1");
            return inner(withFlag);
        };
    }
    return toolrun::Launch(tool, dir, profile.Key, start, env);
}

void ConsoleLauncher::bind(BindingTable& table) {
    table.add("LaunchTool", [this](std::string tool) { return LaunchTool(tool); });
    table.add("GetToolWorkingDir", [this](std::string tool) { return GetToolWorkingDir(tool); });
    table.add("PickWorkingDir", [this](std::string tool) { return PickWorkingDir(tool); });
}

}  // namespace corvalet::app
