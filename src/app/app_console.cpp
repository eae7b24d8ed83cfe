// The working folder of each tool, shown on the tools screen and used when a tool is launched.

#include <filesystem>

#include "app/app.h"
#include "appcore/core.h"
#include "base/path_text.h"
#include "platform/data_dir.h"
#include "toolrun/detect.h"
#include "toolrun/launch.h"
#include "toolrun/tool.h"

namespace corvalet::app {

namespace {

// Every id other than "codex" gets the second name, so callers must check the id first, as
// PickWorkingDir does with checkTool.
std::string toolDisplayName(const std::string& tool) { return tool == "codex" ? "Codex" : "Claude Code"; }

}  // namespace

// An empty result covers three cases: no Core, no folder chosen, or a folder that is gone. The
// error_code overload makes an unreadable path count as gone instead of throwing.
std::string App::toolWorkingDir(const std::string& tool) const {
    if (!core) return {};
    std::string dir = core->WorkingDir(tool);
    std::error_code ec;
    // A folder deleted after it was chosen is not offered again.
    if (dir.empty() || !std::filesystem::is_directory(base::pathFromUtf8(dir), ec)) return {};
    return dir;
}

base::Result<std::string> App::PickWorkingDir(const std::string& tool) {
    auto c = CV_TRY(requireCore());
    CV_TRY_STATUS(appcore::checkTool(tool));
    std::string start = toolWorkingDir(tool);
    // The picker opens at the tool's present folder, else at the home folder; if neither is known,
    // start stays empty.
    if (start.empty()) {
        if (auto home = platform::homeDir()) start = base::pathToUtf8(*home);
    }
    auto win = window();
    if (!win) return std::string();
    std::string chosen = CV_TRY(win->window->pickFolder("选择 " + toolDisplayName(tool) + " 的工作目录", start));
    // An empty choice is success with an empty string and returns before SetWorkingDir, so the
    // stored folder is kept.
    if (chosen.empty()) return std::string();
    CV_TRY_STATUS(c->SetWorkingDir(tool, chosen));
    return chosen;
}

// Each check returns its own message, and the profile is prepared only once all have passed.
base::Status App::LaunchTool(const std::string& tool) {
    if (!toolrun::findTool(tool)) return base::fail(toolrun::kUnsupportedTool);
    auto c = CV_TRY(requireCore());
    // Reads the stored folder directly, since toolWorkingDir would merge "none chosen" and "no
    // longer exists" into one empty result, and these get different messages here.
    std::string dir = c->WorkingDir(tool);
    // npos means no visible character was found, which covers both an empty string and one of
    // blanks only.
    if (dir.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return base::fail("请先选择工作目录");
    std::error_code ec;
    if (!std::filesystem::is_directory(base::pathFromUtf8(dir), ec)) return base::fail("工作目录不存在，请重新选择");
    toolrun::Env env = toolEnvironment();
    if (!toolrun::Detect(tool, env)) return base::fail("没有检测到该工具，请先在工具管理中安装");
    auto win = window();
    base::Context token = win ? win->lifetime : base::Context::background();
    auto profile = CV_TRY(prepareLaunchProfile(token, tool));

    // A launchStart set by the host replaces the console start entirely, and the wrapper is then
    // not looked up.
    toolrun::Starter start = launchStart;
    if (!start) {
        std::string wrapper = wrapperLookup ? wrapperLookup() : toolrun::wrapperLocation();
        start = [wrapper](const toolrun::Spec& spec) { return toolrun::StartInConsole(spec, wrapper); };
    }
    // With a service key the client keeps the tool's version in step, not the tool itself.
    if (tool == "claude-code" && !profile.Key.empty()) {
        // The previous starter is moved into the new one, so the flag is also added for a replaced
        // launchStart. The spec arrives const, hence the copy.
        start = [inner = std::move(start)](const toolrun::Spec& spec) {
            toolrun::Spec withFlag = spec;
            withFlag.Env.push_back("DISABLE_AUTOUPDATER=1");
            return inner(withFlag);
        };
    }
    // Uses the same env that Detect searched, so the launch works from the environment in which
    // the tool was found.
    return toolrun::Launch(tool, dir, profile.Key, start, env);
}

void App::bindConsole(BindingTable& table) {
    table.add("LaunchTool", [this](std::string tool) { return LaunchTool(tool); });
    table.add("GetToolWorkingDir", [this](std::string tool) { return toolWorkingDir(tool); });
    table.add("PickWorkingDir", [this](std::string tool) { return PickWorkingDir(tool); });
}

}  // namespace corvalet::app
