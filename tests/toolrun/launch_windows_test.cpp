// Starting tools on Windows (run under Wine): what StartInConsole hands to CreateProcessW, and
// real processes created from it, with a stand-in tool that records its command line,
// environment and working folder. Every folder has a Chinese name.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "base/wide_text_windows.h"
#include "platform/data_dir.h"
#include "toolrun/cmdline.h"
#include "toolrun/console_start_windows.h"
#include "toolrun/exe_path.h"
#include "toolrun/foreground.h"
#include "toolrun/stand_in_windows.h"
#include "toolrun/wrapper.h"

namespace corvalet::toolrun {
namespace {
namespace fs = std::filesystem;

std::string utf8(const fs::path& p) { return base::pathToUtf8(p); }

// The environment block as its entries.
std::vector<std::string> blockEntries(const std::u16string& block) {
    std::vector<std::string> out;
    // The entries stand one after another, each closed by a NUL, and an empty entry ends the
    // block. The cast works because wchar_t has 16 bits on Windows, and the search for the end
    // relies on every entry having its NUL.
    for (std::size_t i = 0; i < block.size() && block[i] != u'\0';) {
        std::size_t end = block.find(u'\0', i);
        out.push_back(base::narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(block.data()) + i, end - i)));
        i = end + 1;
    }
    return out;
}

std::vector<std::string> namesOf(const nlohmann::json& env) {
    std::vector<std::string> out;
    for (const auto& e : env) {
        std::string s = e.get<std::string>();
        // The search starts at the second character, so that "=C:=C:\x" gives the name "=C:" and
        // not an empty one.
        out.push_back(s.substr(0, s.find('=', 1)));
    }
    return out;
}

using LaunchWindows = StandInHome;

TEST_F(LaunchWindows, ConsoleCreationForEachKindOfProgram) {
    std::string bin = utf8(tool);
    std::string wrapper = utf8(toolDir / L"corvalet-term.exe");
    std::string script = utf8(toolDir / L"claude.cmd");
    std::string bat = utf8(toolDir / L"claude.bat");
    // Found from the real environment, so the expected command lines fit the machine the test runs
    // on.
    std::string interpreter = comSpec([](const char* name) { return platform::getEnv(name); });
    ASSERT_FALSE(interpreter.empty());
    std::string batchLine = *batchCommandLine(interpreter, script);
    // An empty wrapper means the program is started directly, or through cmd.exe for a script.
    // With a wrapper, the wrapper becomes the program to start and receives the tool's path after
    // __run-tool.
    struct Case {
        std::string bin, wrapper, application, commandLine;
    } cases[] = {
        {bin, "", bin, "\"" + bin + "\""},  // the path has a space: quoted
        {bin, wrapper, wrapper, "\"" + wrapper + "\" __run-tool \"" + bin + "\""},
        {script, "", interpreter, batchLine},
        {script, wrapper, wrapper, "\"" + wrapper + "\" __run-tool \"" + script + "\""},
        {bat, wrapper, interpreter, *batchCommandLine(interpreter, bat)},  // a .bat file is never handed off
    };
    for (const auto& c : cases) {
        auto creation = consoleProcessCreation(ToolLaunch{.Bin = c.bin, .Dir = utf8(workDir)}, c.wrapper, {"A=1"});
        ASSERT_TRUE(creation) << c.bin << ": " << creation.error().text();
        EXPECT_EQ(creation->Application, c.application) << c.bin;
        EXPECT_EQ(creation->CommandLine, c.commandLine) << c.bin;
        EXPECT_EQ(creation->Dir, utf8(workDir));
        // The block is UTF-16, and without CREATE_UNICODE_ENVIRONMENT CreateProcessW would read it
        // as ANSI text.
        EXPECT_EQ(creation->Flags, static_cast<DWORD>(CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT));
    }

    std::string ps1 = utf8(toolDir / L"claude.ps1");
    // The wrapper is given here, so the refusal shows that it does not make other file types
    // startable.
    auto refused = consoleProcessCreation(ToolLaunch{.Bin = ps1, .Dir = utf8(workDir)}, wrapper, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "不支持启动这种类型的程序：" + ps1);
}

TEST_F(LaunchWindows, TheEnvironmentIsTheBaseWithTheAdditionsReplacedInPlace) {
    // Path and PATH are already duplicates within the base: the later value wins at the earlier
    // place. The added key replaces its lower-case entry in the same way, while EXTRA matches
    // nothing and goes to the end.
    auto creation = consoleProcessCreation(
        ToolLaunch{.Bin = utf8(tool), .Dir = utf8(workDir), .Env = {"CORVALET_API_KEY=sk-新", "EXTRA=1"}}, "",
        {"=C:=C:\\x", "Path=C:\\a", "corvalet_api_key=旧", "PATH=C:\\b", "Z=2"});
    ASSERT_TRUE(creation) << creation.error().text();
    EXPECT_EQ(blockEntries(creation->EnvBlock),
              (std::vector<std::string>{"=C:=C:\\x", "PATH=C:\\b", "CORVALET_API_KEY=sk-新", "Z=2", "EXTRA=1"}));
    // Checked on the raw block because blockEntries would give the same list without the second
    // closing NUL. The "1" is the end of EXTRA=1.
    EXPECT_TRUE(creation->EnvBlock.ends_with(std::u16string(u"1\0\0", 3)));

    auto withNul = consoleProcessCreation(
        ToolLaunch{.Bin = utf8(tool), .Dir = utf8(workDir), .Env = {std::string("A=x\0y", 5)}}, "", {});
    EXPECT_FALSE(withNul) << "an entry holding NUL cannot be passed on";
}

// The creation as StartInConsole builds it, carried out for real with its new console (Wine gives
// it no window without a display): the child gets exactly the environment block and the Chinese
// working folder, and no arguments.
TEST_F(LaunchWindows, CreatesTheProcessWithTheBlockAndTheFolder) {
    // Starts from this process's own environment, so the child has the usual system variables and
    // not just the test's.
    std::vector<std::string> base = ownEnvironment();
    base.push_back("corvalet_api_key=旧");
    // Placed right after the old key, as a mark: if the new key were appended at the end instead
    // of replacing the old one, this would no longer be its neighbour.
    base.push_back("CORVALET_AFTER_KEY=1");
    base.push_back("CORVALET_FAKE_TOOL_RECORD=" + utf8(recordFile));
    auto creation = consoleProcessCreation(
        ToolLaunch{.Bin = utf8(tool), .Dir = utf8(workDir), .Env = {"CORVALET_API_KEY=sk-新"}}, "", base);
    ASSERT_TRUE(creation) << creation.error().text();
    ASSERT_TRUE(createProcess(*creation));

    auto record = awaitRecord();
    ASSERT_FALSE(record.is_null()) << "the stand-in never ran";
    EXPECT_EQ(record["args"], nlohmann::json::array());
    // Compared as paths, because one folder can be spelled in more than one way.
    EXPECT_TRUE(sameExePath(record["cwd"].get<std::string>(), utf8(workDir))) << record["cwd"];
    auto env = record["env"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(env.begin(), env.end(), "CORVALET_API_KEY=sk-新"), 1);
    auto names = namesOf(record["env"]);
    auto key = std::find(names.begin(), names.end(), "CORVALET_API_KEY");
    ASSERT_NE(key, names.end());
    // The next line reads the entry after the key, so there has to be one.
    ASSERT_NE(key + 1, names.end());
    EXPECT_EQ(*(key + 1), "CORVALET_AFTER_KEY") << "the key stays at the place of the entry it replaced";
    // Ignores case, so the old lower-case entry would be counted too if it were still there.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return _stricmp(n.c_str(), "corvalet_api_key") == 0; }),
              1);
}

// A batch file whose name holds "%PATH%" runs through cmd.exe as itself: cmd.exe expands no
// variable in its path.
TEST_F(LaunchWindows, ABatchFileRunsThroughTheInterpreterWithItsPercentSignsKept) {
    fs::path script = toolDir / base::pathFromUtf8("启动 %PATH% 100%.cmd");
    // The recorder's path comes from a variable, which keeps the script itself plain ASCII
    // whatever code page cmd.exe uses. Binary mode keeps the written "\r\n" from becoming
    // "\r\r\n".
    std::ofstream(script, std::ios::binary) << "@\"%CORVALET_TEST_RECORDER%\" one \"two words\"\r\n";
    std::vector<std::string> base = ownEnvironment();
    base.push_back("CORVALET_TEST_RECORDER=" + utf8(recorderProgram()));
    base.push_back("CORVALET_FAKE_TOOL_RECORD=" + utf8(recordFile));
    auto creation = consoleProcessCreation(ToolLaunch{.Bin = utf8(script), .Dir = utf8(workDir)}, "", base);
    ASSERT_TRUE(creation) << creation.error().text();
    // All three percent signs of the name are rewritten, including the single one after 100 that
    // belongs to no pair.
    EXPECT_NE(creation->CommandLine.find("%%cd:~,%PATH%%cd:~,% 100%%cd:~,%.cmd"), std::string::npos)
        << creation->CommandLine;
    ASSERT_TRUE(createProcess(*creation));

    auto record = awaitRecord();
    ASSERT_FALSE(record.is_null()) << "the script did not run: " << creation->CommandLine;
    // Two arguments show that the script itself ran and that its quoted words stayed together.
    EXPECT_EQ(record["args"], (nlohmann::json{"one", "two words"}));
    EXPECT_TRUE(sameExePath(record["cwd"].get<std::string>(), utf8(workDir))) << record["cwd"];
}

TEST_F(LaunchWindows, RunForegroundGivesBackTheExitCodeAndPassesArguments) {
    std::vector<std::string> env = ownEnvironment();
    env.push_back("CORVALET_FAKE_TOOL_RECORD=" + utf8(recordFile));
    env.push_back("CORVALET_FAKE_TOOL_EXIT=3");
    // These arguments are hard to pass on a Windows command line: inner quotes, a backslash at the
    // end and an empty string. The record must show them unchanged.
    auto code = runForeground(Command{.Program = utf8(tool), .Args = {"exec", "a \"b\" c\\", ""}, .Env = env});
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, 3);
    auto record = awaitRecord();
    EXPECT_EQ(record["args"], (nlohmann::json{"exec", "a \"b\" c\\", ""}));

    // Replaces the exit code entry, which must therefore be the last one added above.
    env.back() = "CORVALET_FAKE_TOOL_EXIT=0xC0000005";
    code = runForeground(Command{.Program = utf8(tool), .Env = env});
    ASSERT_TRUE(code);
    // Compared as text, so it does not matter whether a code with its top bit set comes back as a
    // negative or a large positive number.
    EXPECT_EQ(formatExitCode(*code), "0xC0000005");

    auto missing = runForeground(Command{.Program = utf8(toolDir / L"missing.exe")});
    EXPECT_FALSE(missing) << "a program that does not exist cannot start";
}

// The tool gets this process's standard handles and none of its other inheritable handles.
TEST_F(LaunchWindows, RunForegroundPassesOnlyTheStandardHandles) {
    // The TRUE makes the handle inheritable. Without it no child could receive the handle, and the
    // test would pass without showing anything.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    const fs::path secret = tmp.path() / base::pathFromUtf8("另一个 句柄.txt");
    HANDLE h = ::CreateFileW(secret.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::string> env = ownEnvironment();
    env.push_back("CORVALET_FAKE_TOOL_RECORD=" + utf8(recordFile));
    env.push_back("CORVALET_FAKE_TOOL_PROBE_HANDLE=" + std::to_string(reinterpret_cast<std::uintptr_t>(h)));
    auto code = runForeground(Command{.Program = utf8(tool), .Env = env});
    ::CloseHandle(h);
    ASSERT_TRUE(code) << code.error().text();
    auto record = awaitRecord();
    ASSERT_TRUE(record.contains("probed_handle")) << record.dump();
    // Looks for the file's name instead of expecting an invalid handle, because the child may have
    // a handle of its own with the same number.
    EXPECT_EQ(record["probed_handle"].get<std::string>().find("另一个 句柄"), std::string::npos)
        << "the tool inherited a handle that is not a standard one: " << record["probed_handle"];
}

// StartDetached passes its arguments and this process's own environment, and returns without
// waiting for the program.
TEST_F(LaunchWindows, StartDetachedPassesArgumentsAndTheOwnEnvironment) {
    std::wstring name = L"CORVALET_FAKE_TOOL_RECORD";
    // StartDetached takes no environment, so the record path has to be set in this process. It is
    // removed right after the start, when the child already has its own copy, so later tests do
    // not see it.
    ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), recordFile.wstring().c_str()));
    auto started = StartDetached(utf8(tool), {"--update", "C:\\新 版本\\"});
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    ASSERT_TRUE(started) << started.error().text();
    auto record = awaitRecord();
    ASSERT_FALSE(record.is_null()) << "the program never ran";
    // The path has a space and a closing backslash, so it must be quoted with that backslash
    // doubled to arrive unchanged.
    EXPECT_EQ(record["args"], (nlohmann::json{"--update", "C:\\新 版本\\"}));

    // Although the call does not wait for the program, a failed start still comes back as an
    // error.
    auto missing = StartDetached(utf8(toolDir / L"missing.exe"), {});
    EXPECT_FALSE(missing) << "a program that does not exist is reported";
}

}  // namespace
}  // namespace corvalet::toolrun
