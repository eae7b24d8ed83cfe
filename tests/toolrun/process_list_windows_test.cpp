// The Toolhelp process list and RunningAt on Windows (run under Wine), with a real child process
// started from a folder with a Chinese name.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "base/path_text.h"
#include "support/temp_dir.h"
#include "toolrun/exe_path.h"
#include "toolrun/running.h"
#include "toolrun/stand_in_windows.h"

namespace corvalet::toolrun {
namespace {
namespace fs = std::filesystem;

// The stand-in program, built next to this test.
fs::path sleeperProgram() { return besideThisTest(L"toolrun_test_sleeper.exe"); }

// Holds the process handle until the end, which also keeps Windows from giving the id to another
// process while a test looks for it.
class RunningCopy {
public:
    explicit RunningCopy(const fs::path& path) : path_(path) {
        fs::create_directories(path.parent_path());
        fs::copy_file(sleeperProgram(), path);
        // CreateProcessW may write into the command line, so it gets a writable buffer; the quotes
        // keep a path with a space one argument.
        std::wstring commandLine = L"\"" + path.wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        // The thread handle is not needed and closes at once. After a failed start info_ is all
        // zero: pid() gives 0 and the destructor does nothing.
        if (::CreateProcessW(path.wstring().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &info_))
            ::CloseHandle(info_.hThread);
        else
            info_ = {};
    }
    ~RunningCopy() {
        // TerminateProcess returns before the process has ended, and Windows refuses to delete the
        // file of a running program, so the wait has to finish before the test's folder can go.
        if (!info_.hProcess) return;
        ::TerminateProcess(info_.hProcess, 1);
        ::WaitForSingleObject(info_.hProcess, INFINITE);
        ::CloseHandle(info_.hProcess);
    }
    int pid() const { return static_cast<int>(info_.dwProcessId); }
    std::string path() const { return base::pathToUtf8(path_); }

private:
    fs::path path_;
    PROCESS_INFORMATION info_{};
};

// The child's entry once the list shows it with its path; a new process may need a moment.
std::optional<Proc> waitListed(int pid) {
    // At most 200 waits of 50 ms, about 10 seconds. An entry without a path counts as not ready; a
    // failed listing gives up at once.
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto procs = ListProcesses();
        if (!procs) return std::nullopt;
        auto it = std::find_if(procs->begin(), procs->end(), [&](const Proc& p) { return p.PID == pid; });
        if (it != procs->end() && !it->Path.empty()) return *it;
        ::Sleep(50);
    }
    return std::nullopt;
}

bool listedAt(const std::string& exe, int pid) {
    auto running = RunningAt("codex", exe, ListProcesses, currentProcessId());
    EXPECT_TRUE(running) << running.error().text();
    return running && std::any_of(running->begin(), running->end(), [&](const auto& p) { return p.PID == pid; });
}

TEST(ProcessListWindows, FindsAChildByItsFullImagePath) {
    testing::TempDir tmp;
    RunningCopy child(tmp.path() / base::pathFromUtf8("工具 安装") / "codex.exe");
    ASSERT_GT(child.pid(), 0);
    auto found = waitListed(child.pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name, "codex.exe");
    EXPECT_TRUE(sameExePath(normalizeExePath(found->Path), normalizeExePath(child.path())))
        << found->Path << " vs " << child.path();
    // Skips the drive letter: "C:\x" gives ":\", while a path still starting with "\\?\" would
    // give "\?".
    EXPECT_EQ(normalizeExePath(child.path()).substr(1, 2), ":\\")
        << "a plain drive path: " << normalizeExePath(child.path());

    EXPECT_TRUE(listedAt(child.path(), child.pid()));
    std::string upper = child.path();
    // Changes ASCII letters alone, so the UTF-8 bytes of the Chinese folder stay as they are.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    EXPECT_TRUE(listedAt(upper, child.pid())) << "Windows paths ignore letter case";
    // The same path in its verbatim form, \\?\C:\..., must match too.
    EXPECT_TRUE(listedAt("\\\\?\\" + child.path(), child.pid()));

    fs::path other = tmp.path() / base::pathFromUtf8("别处") / "codex.exe";
    fs::create_directories(other.parent_path());
    fs::copy_file(sleeperProgram(), other);
    EXPECT_FALSE(listedAt(base::pathToUtf8(other), child.pid())) << "a copy elsewhere is another program";
    EXPECT_FALSE(listedAt(base::pathToUtf8(child.path().substr(0, child.path().size() - 4) + ".cmd"), child.pid()));

    // With the child's id given as the own one, the entry found above by the same path must now be
    // left out.
    auto asOwn = RunningAt("codex", child.path(), ListProcesses, child.pid());
    ASSERT_TRUE(asOwn);
    for (const auto& p : *asOwn) EXPECT_NE(p.PID, child.pid()) << "the own process is never listed";
}

}  // namespace
}  // namespace corvalet::toolrun
