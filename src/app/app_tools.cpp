// Tool discovery as the page sees it: where each tool is installed, and which of its processes run.

#include "app/app.h"
#include "toolrun/detect.h"
#include "toolrun/running.h"

namespace corvalet::app {

toolrun::Env App::toolEnvironment() const {
    if (toolEnvFn) return toolEnvFn();
    return toolrun::RealEnv(toolrun::LookPath);
}

base::Result<std::vector<toolrun::CliProcessInfo>> App::DetectRunningCliProcesses(const std::string& tool) {
    // An undetected tool has no path, so nothing of it is listed.
    std::string path = toolrun::Detect(tool, toolEnvironment()).value_or("");
    toolrun::Lister lister = toolListFn ? toolListFn : toolrun::Lister(toolrun::ListProcesses);
    return toolrun::RunningAt(tool, path, lister, toolrun::currentProcessId());
}

void App::bindTools(BindingTable& table) {
    table.add("DetectRunningCliProcesses", [this](std::string tool) { return DetectRunningCliProcesses(tool); });
}

}  // namespace corvalet::app
