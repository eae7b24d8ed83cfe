/*
 * Runs one tool in the foreground and decides the exit code and whether the window waits for a
 * key. RunWrapped passes the arguments through ParseRunToolArgs, turns the path into a command
 * with newToolCmd and hands it to runForeground. A failure or a nonzero exit goes through
 * pauseBeforeClose before the return, so its message can be read; success returns at once.
 */
#include "toolrun/wrapper.h"

#include <filesystem>

#include "base/path_text.h"
#include "platform/data_dir.h"
#include "toolrun/cmdline.h"
#include "toolrun/program_kind.h"

namespace corvalet::toolrun {

namespace {

#ifdef _WIN32
constexpr const char* kLineBreak = "\r\n";
constexpr const char* kUnsupportedKind = "不支持启动这种类型的程序（只支持 .exe 和 .cmd）：%s";
#else
constexpr const char* kLineBreak = "\n";
constexpr const char* kUnsupportedKind = "不支持启动这种类型的程序（只支持可执行程序和 #! 脚本）：%s";
#endif

}  // namespace

base::Result<std::string> ParseRunToolArgs(const std::vector<std::string>& args) {
    if (args.size() != 1) return base::fail("用法：__run-tool <工具的绝对路径>，不接受其他参数");
    const std::string& path = args[0];
    // A NUL is refused because system calls take C strings and would see only the part before it.
    if (path.empty() || path.find('\0') != std::string::npos) return base::fail("没有指定要启动的程序");
    if (!base::pathFromUtf8(path).is_absolute()) return base::fail(base::errorf("程序路径必须是绝对路径：%s", {path}));
    if (!wrappable(path)) return base::fail(base::errorf(kUnsupportedKind, {path}));
    return path;
}

std::string toolDisplayName(const std::string& path) {
    auto sep = path.find_last_of("/\\");
    std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    // claude.cmd gives claude; a dot in first place does not count, so .tool stays .tool instead
    // of becoming empty.
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

base::Result<Command> newToolCmd(const std::string& path) {
#ifdef _WIN32
    if (isBatchFile(path)) {
        // A batch file is not an executable image, so the command interpreter is the program and
        // the script's path goes into its command line.
        std::string interpreter = comSpec([](const char* name) { return platform::getEnv(name); });
        std::string line = CV_TRY(batchCommandLine(interpreter, path));
        return Command{.Program = interpreter, .CommandLine = line};
    }
#endif
    return Command{.Program = path};
}

void pauseBeforeClose(std::ostream& err, const std::string& message) {
    waitForKey([&] {
        if (message.empty())
            err << "Corvalet：按任意键关闭此窗口…";
        else
            err << "\r\n" << message << "，按任意键关闭此窗口…";
        // The prompt has no line end, so without the flush it could still sit in the buffer while
        // the wait has begun.
        err.flush();
    });
    err << kLineBreak;
    err.flush();
}

int RunWrapped(const std::vector<std::string>& args, std::ostream& err) {
    auto path = ParseRunToolArgs(args);
    if (!path) {
        err << "Corvalet：" << path.error().text() << kLineBreak;
        pauseBeforeClose(err, "");
        return 2;
    }
    std::string name = toolDisplayName(*path);
    auto startFailed = [&](const base::Error& e) {
        err << "Corvalet：无法启动 " << name << "：" << e.text() << kLineBreak;
        pauseBeforeClose(err, "");
        return 1;
    };
    auto command = newToolCmd(*path);
    if (!command) return startFailed(command.error());
    auto code = runForeground(*command);
    if (!code) return startFailed(code.error());
    if (*code == 0) return 0;
    // The code is formatted for the message only; the caller gets the number unchanged.
    pauseBeforeClose(err, base::format("Corvalet：%s 已退出（代码 %s）", {name, formatExitCode(*code)}));
    return *code;
}

}  // namespace corvalet::toolrun
