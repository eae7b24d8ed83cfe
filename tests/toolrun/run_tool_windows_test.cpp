// corvalet-term's run-tool mode on Windows (run under Wine), as the console the client opens runs
// it: the tool inherits the folder and standard streams, its exit code comes back, and a failure
// leaves its message and waits for input. Standard input is a pipe here, so the wait reads one byte.

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>

#include "base/path_text.h"
#include "base/wide_text_windows.h"
#include "toolrun/cmdline.h"
#include "toolrun/exe_path.h"
#include "toolrun/foreground.h"
#include "toolrun/stand_in_windows.h"

#include <nlohmann/json.hpp>

namespace corvalet::toolrun {
namespace {
namespace fs = std::filesystem;

// The build's corvalet-term, through the drive Wine maps to the Linux root.
std::string termProgram() {
    return base::pathToUtf8(base::pathFromUtf8(std::string("Z:") + CORVALET_TERM_BINARY).make_preferred());
}

struct Outcome {
    DWORD code = 0;
    std::string err;
    bool inputLeft = false;  // the byte offered on standard input was not read
};

// corvalet-term with the arguments, in the folder, with the environment additions; standard input
// a pipe holding one byte, standard error a file.
Outcome runTerm(const std::vector<std::string>& args, const fs::path& dir, const std::vector<std::string>& additions,
                const fs::path& errFile) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr;
    EXPECT_TRUE(::CreatePipe(&inRead, &inWrite, &inherit, 0));
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    DWORD written = 0;
    ::WriteFile(inWrite, "x", 1, &written, nullptr);
    HANDLE err = ::CreateFileW(errFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);

    std::vector<std::string> argv = {termProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = base::widen(joinWindowsCommandLine(argv));
    std::vector<std::string> env = ownEnvironment();
    env.insert(env.end(), additions.begin(), additions.end());
    std::u16string block = *envBlock(env);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = err;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    Outcome out;
    std::wstring app = base::widen(termProgram());
    bool started = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                    block.data(), dir.wstring().c_str(), &startup, &info);
    EXPECT_TRUE(started) << "corvalet-term did not start";
    ::CloseHandle(err);
    if (started) {
        ::WaitForSingleObject(info.hProcess, INFINITE);
        ::GetExitCodeProcess(info.hProcess, &out.code);
        ::CloseHandle(info.hProcess);
        ::CloseHandle(info.hThread);
    }
    // Our own copy of the read end shows whether the child took the byte: only the wait reads it.
    DWORD avail = 0;
    ::PeekNamedPipe(inRead, nullptr, 0, nullptr, &avail, nullptr);
    out.inputLeft = avail == 1;
    ::CloseHandle(inRead);
    ::CloseHandle(inWrite);
    std::ifstream in(errFile, std::ios::binary);
    out.err = std::string(std::istreambuf_iterator<char>(in), {});
    return out;
}

class RunToolWindows : public StandInHome {
protected:
    fs::path errFile = tmp.path() / L"stderr.txt";
};

TEST_F(RunToolWindows, SuccessEndsAtOnceInTheConsolesFolder) {
    auto out = runTerm({"__run-tool", base::pathToUtf8(tool)}, workDir,
                       {"CORVALET_FAKE_TOOL_RECORD=" + base::pathToUtf8(recordFile)}, errFile);
    EXPECT_EQ(out.code, 0u);
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(out.inputLeft) << "a tool that succeeded does not wait for a key";
    auto r = record();
    ASSERT_TRUE(r.is_object()) << "the tool did not run";
    EXPECT_EQ(r["args"], nlohmann::json::array());
    EXPECT_TRUE(sameExePath(r["cwd"].get<std::string>(), base::pathToUtf8(workDir))) << r["cwd"];
}

TEST_F(RunToolWindows, TheToolWritesToTheWrappersStandardStreams) {
    auto out = runTerm({"__run-tool", base::pathToUtf8(tool)}, workDir, {"CORVALET_FAKE_TOOL_SAY=工具说话"}, errFile);
    EXPECT_EQ(out.code, 0u);
    EXPECT_EQ(out.err, "工具说话");
}

TEST_F(RunToolWindows, ABatchFileWithPercentSignsRunsAndItsFailureWaits) {
    fs::path script = toolDir / base::pathFromUtf8("启动 %PATH% 100%.cmd");
    std::ofstream(script, std::ios::binary) << "@\"%CORVALET_TEST_RECORDER%\" one\r\n";
    auto out = runTerm({"__run-tool", base::pathToUtf8(script)}, workDir,
                       {"CORVALET_TEST_RECORDER=" + base::pathToUtf8(recorderProgram()),
                        "CORVALET_FAKE_TOOL_RECORD=" + base::pathToUtf8(recordFile), "CORVALET_FAKE_TOOL_EXIT=7"},
                       errFile);
    EXPECT_EQ(out.code, 7u);
    EXPECT_FALSE(out.inputLeft) << "a failed tool waits for input";
    EXPECT_EQ(out.err, "\r\nCorvalet：启动 %PATH% 100% 已退出（代码 7），按任意键关闭此窗口…\r\n");
    auto r = record();
    ASSERT_TRUE(r.is_object()) << "the script did not run";
    EXPECT_EQ(r["args"], nlohmann::json{"one"});
    EXPECT_TRUE(sameExePath(r["cwd"].get<std::string>(), base::pathToUtf8(workDir))) << r["cwd"];
}

TEST_F(RunToolWindows, AStatusCodeIsShownInHexadecimalAndPassedOn) {
    auto out =
        runTerm({"__run-tool", base::pathToUtf8(tool)}, workDir, {"CORVALET_FAKE_TOOL_EXIT=0xC0000005"}, errFile);
    EXPECT_EQ(out.code, 0xC0000005u);
    EXPECT_EQ(out.err, "\r\nCorvalet：codex 已退出（代码 0xC0000005），按任意键关闭此窗口…\r\n");
}

TEST_F(RunToolWindows, BadArgumentsAndAMissingToolWaitWithTheirMessage) {
    auto relative = runTerm({"__run-tool", "codex.exe"}, workDir, {}, errFile);
    EXPECT_EQ(relative.code, 2u);
    EXPECT_FALSE(relative.inputLeft);
    EXPECT_EQ(relative.err, "Corvalet：程序路径必须是绝对路径：codex.exe\r\nCorvalet：按任意键关闭此窗口…\r\n");

    std::string missing = base::pathToUtf8(toolDir / L"claude.exe");
    auto absent = runTerm({"__run-tool", missing}, workDir, {}, errFile);
    EXPECT_EQ(absent.code, 1u);
    EXPECT_TRUE(absent.err.starts_with("Corvalet：无法启动 claude：")) << absent.err;
    EXPECT_TRUE(absent.err.ends_with("Corvalet：按任意键关闭此窗口…\r\n")) << absent.err;
}

}  // namespace
}  // namespace corvalet::toolrun
