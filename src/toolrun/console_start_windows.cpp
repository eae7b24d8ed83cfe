// A new console on Windows: CreateProcessW with a console of the child's own and a Unicode
// environment block. Paths travel as UTF-8 and are widened only at the call.

#include "toolrun/console_start_windows.h"

#include <filesystem>
#include <thread>

#include "base/path_text.h"
#include "base/wide_text_windows.h"
#include "toolrun/cmdline.h"
#include "toolrun/foreground.h"
#include "toolrun/windows_error.h"

namespace corvalet::toolrun {

namespace {

// The started process, with its thread handle already closed; nothing when creation failed.
base::Result<HANDLE> create(const std::string& application, const std::string& commandLine,
                            const std::u16string* envBlock, const std::string& dir, DWORD flags) {
    std::wstring app = base::widen(application);
    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::wstring line = base::widen(commandLine);
    std::wstring folder = base::widen(dir);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    void* env = envBlock ? const_cast<char16_t*>(envBlock->data()) : nullptr;
    if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, flags, env,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        return base::fail(lastErrorText());
    }
    ::CloseHandle(info.hThread);
    return info.hProcess;
}

}  // namespace

base::Result<ProcessCreation> consoleProcessCreation(const ToolLaunch& launch, const std::string& wrapper,
                                                     const std::vector<std::string>& baseEnv) {
    ConsoleCommand cmd = CV_TRY(newConsoleCmd(launch, wrapper));
    std::vector<std::string> env = baseEnv;
    env.insert(env.end(), launch.Env.begin(), launch.Env.end());
    std::u16string block = CV_TRY(envBlock(env));
    return ProcessCreation{.Application = cmd.Program,
                           .CommandLine = windowsCommandLine(cmd.Program, cmd.Args, cmd.CommandLine),
                           .EnvBlock = std::move(block),
                           .Dir = launch.Dir,
                           .Flags = CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT};
}

base::Status createProcess(const ProcessCreation& creation) {
    HANDLE process =
        CV_TRY(create(creation.Application, creation.CommandLine, &creation.EnvBlock, creation.Dir, creation.Flags));
    ::CloseHandle(process);
    return {};
}

std::string wrapperLocation() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n == 0) return {};
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    auto candidate = std::filesystem::path(self).parent_path() / L"corvalet-term.exe";
    std::error_code ec;
    return std::filesystem::is_regular_file(candidate, ec) ? base::pathToUtf8(candidate) : std::string();
}

base::Status StartInConsole(const ToolLaunch& launch, const std::string& wrapper) {
    return createProcess(CV_TRY(consoleProcessCreation(launch, wrapper, ownEnvironment())));
}

base::Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
    HANDLE process = CV_TRY(create(program, windowsCommandLine(program, args, {}), nullptr, {}, 0));
    // Waited for so that its end is observed, as on every other platform; nothing reads the result.
    std::thread([process] {
        ::WaitForSingleObject(process, INFINITE);
        ::CloseHandle(process);
    }).detach();
    return {};
}

}  // namespace corvalet::toolrun
