/*
 * Turns a request to open a tool into a launch record, and a launch record into the command for a
 * console. Launch stops at the first failed check and otherwise returns whatever the starter
 * returns, so it creates no process itself. newConsoleCmd picks between the wrapper, a command
 * interpreter and the program itself, and terminalArgv puts a terminal emulator in front of a
 * finished command.
 */
#include "toolrun/launch.h"

#include <filesystem>

#include "base/path_text.h"
#include "platform/data_dir.h"
#include "toolrun/cmdline.h"
#include "toolrun/detect.h"
#include "toolrun/program_kind.h"
#include "toolrun/tool.h"

namespace corvalet::toolrun {

namespace {

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

base::Status Launch(const std::string& slug, const std::string& dir, const std::string& key, const Starter& starter,
                    const Env& env) {
    const Tool* tool = findTool(slug);
    if (!tool) return base::fail(kUnsupportedTool);
    if (blank(dir)) return base::fail("请先选择工作目录");
    std::error_code ec;
    // With the error code overload a folder that cannot be examined gives false instead of
    // throwing, so it is reported as missing too.
    if (!std::filesystem::is_directory(base::pathFromUtf8(dir), ec))
        return base::fail(base::errorf("工作目录不存在：%s", {dir}));
    auto bin = Detect(slug, env);
    if (!bin) return base::fail(base::errorf("没有检测到 %s，请先按官方方式安装", {tool->Name}));
    ToolLaunch launch{.Bin = *bin, .Dir = dir, .Env = {}, .Title = "Corvalet · " + tool->Name};
    if (slug == "codex" && !key.empty()) launch.Env.push_back("CORVALET_API_KEY=" + key);
    return starter(launch);
}

base::Result<ConsoleCommand> newConsoleCmd(const ToolLaunch& launch, const std::string& wrapper) {
    if (!launchable(launch.Bin)) return base::fail(base::errorf("不支持启动这种类型的程序：%s", {launch.Bin}));
    bool absolute = base::pathFromUtf8(launch.Bin).is_absolute();
#ifdef _WIN32
    std::string batchLine;
    std::string interpreter;
    if (isBatchFile(launch.Bin)) {
        interpreter = comSpec([](const char* name) { return platform::getEnv(name); });
        // Built before the wrapper is considered, so an error here ends the call even for a batch
        // file the wrapper could take.
        batchLine = CV_TRY(batchCommandLine(interpreter, launch.Bin));
    }
    // A ".cmd" file with an absolute path goes to the wrapper, while a ".bat" file is not
    // wrappable and falls through to the interpreter.
    if (!wrapper.empty() && wrappable(launch.Bin) && absolute)
        return ConsoleCommand{wrapper, {"__run-tool", launch.Bin}, {}};
    if (!batchLine.empty()) return ConsoleCommand{interpreter, {}, batchLine};
    return ConsoleCommand{launch.Bin, {}, {}};
#else
    if (!wrapper.empty() && wrappable(launch.Bin) && absolute)
        return ConsoleCommand{wrapper, {"__run-tool", launch.Bin}, {}};
    return ConsoleCommand{launch.Bin, {}, {}};
#endif
}

std::vector<std::string> terminalArgv(const std::string& terminal, const std::vector<std::string>& command) {
    // Only the file name is compared, so "/usr/bin/xfce4-terminal" also selects "-x".
    std::string name = base::pathToUtf8(base::pathFromUtf8(terminal).filename());
    std::vector<std::string> out = {terminal};
    if (name == "gnome-terminal")
        out.push_back("--");
    else if (name == "xfce4-terminal")
        out.push_back("-x");
    else
        out.push_back("-e");
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

}  // namespace corvalet::toolrun
