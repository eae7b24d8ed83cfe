// The working folder of each tool, shown on the tools screen and used when a tool is launched.

#include <filesystem>

#include "app/app.h"
#include "appcore/core.h"
#include "base/path_text.h"
#include "platform/data_dir.h"

namespace corvalet::app {

namespace {

std::string toolDisplayName(const std::string& tool) { return tool == "codex" ? "Codex" : "Claude Code"; }

}  // namespace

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
    if (start.empty()) {
        if (auto home = platform::homeDir()) start = base::pathToUtf8(*home);
    }
    auto win = window();
    if (!win) return std::string();
    std::string chosen = CV_TRY(win->window->pickFolder("选择 " + toolDisplayName(tool) + " 的工作目录", start));
    if (chosen.empty()) return std::string();
    CV_TRY_STATUS(c->SetWorkingDir(tool, chosen));
    return chosen;
}

void App::bindConsole(BindingTable& table) {
    table.add("GetToolWorkingDir", [this](std::string tool) { return toolWorkingDir(tool); });
    table.add("PickWorkingDir", [this](std::string tool) { return PickWorkingDir(tool); });
}

}  // namespace corvalet::app
