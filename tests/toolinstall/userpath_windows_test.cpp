// The user's PATH in the registry (under Wine): value types kept, no duplicates, a value that is
// not a string refused; and the runner with cmd.exe: output and exit code, and a stopped run.

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/wide_text_windows.h"
#include "support/temp_dir.h"
#include "toolinstall/execute.h"
#include "toolinstall/native.h"
#include "toolinstall/userpath.h"

namespace corvalet::toolinstall {
namespace {

// Takes a copy of the user's Path value when built and puts it back when destroyed, so a test may
// overwrite or delete the real value. Each test declares it before its first change, since
// whatever is in the registry at that moment is what gets restored.
struct SavedPath {
    // Raw bytes as stored, not text: written back together with the type, they restore the value
    // exactly, with names such as %SystemRoot% still unexpanded.
    std::vector<BYTE> data;
    DWORD type = 0;
    // False means there was no Path value; the destructor then deletes the one a test left instead
    // of writing an empty one.
    bool existed = false;
    HKEY key = nullptr;
    SavedPath() {
        ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        // The first query passes no buffer and only learns the type and the size in bytes; the
        // second fills the buffer made from that size.
        DWORD size = 0;
        if (::RegQueryValueExW(key, L"Path", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            data.resize(size);
            ::RegQueryValueExW(key, L"Path", nullptr, &type, data.data(), &size);
            existed = true;
        }
    }
    ~SavedPath() {
        if (existed) {
            ::RegSetValueExW(key, L"Path", 0, type, data.data(), static_cast<DWORD>(data.size()));
        } else {
            ::RegDeleteValueW(key, L"Path");
        }
        ::RegCloseKey(key);
    }
    // The registry counts bytes, and a string includes its closing NUL: L"C:\\a" has 4 characters,
    // so (4 + 1) * 2 = 10 bytes are written.
    void set(DWORD t, const std::wstring& text) {
        ::RegSetValueExW(key, L"Path", 0, t, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * 2));
    }
    // Gives {0, L""} when there is no value. Closing NULs are cut off, so comparisons hold whether
    // or not the writer stored one.
    std::pair<DWORD, std::wstring> get() {
        DWORD t = 0, size = 0;
        if (::RegQueryValueExW(key, L"Path", nullptr, &t, nullptr, &size) != ERROR_SUCCESS) return {0, L""};
        std::wstring buf(size / 2, L'\0');
        ::RegQueryValueExW(key, L"Path", nullptr, &t, reinterpret_cast<BYTE*>(buf.data()), &size);
        while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
        return {t, buf};
    }
};

TEST(AddToUserPath, RegistryValueKeepsItsTypeAndEntries) {
    SavedPath saved;
    // The folder holds Chinese characters, so the UTF-8 argument must survive the conversion to
    // the registry's UTF-16.
    const std::string folder = "C:\\Users\\张三\\.local\\bin";
    ::RegDeleteValueW(saved.key, L"Path");
    // With no value present, a new one is created as REG_EXPAND_SZ, holding the folder alone with
    // no separator around it.
    EXPECT_TRUE(AddToUserPath(folder).value().changed);
    EXPECT_EQ(saved.get(), (std::pair<DWORD, std::wstring>{REG_EXPAND_SZ, base::widen(folder)}));

    // The two closing semicolons become one separator before the new entry, and the value stays
    // REG_SZ rather than turning into the type used for a new value.
    saved.set(REG_SZ, L"C:\\Tools;;");
    EXPECT_TRUE(AddToUserPath(folder).value().changed);
    EXPECT_EQ(saved.get(), (std::pair<DWORD, std::wstring>{REG_SZ, L"C:\\Tools;" + base::widen(folder)}));
    EXPECT_FALSE(AddToUserPath("c:/users/张三/.LOCAL/bin/").value().changed);  // Windows' own comparison

    // The existing entry matches despite its closing backslash. The text is compared as well,
    // because writing the value back with %SystemRoot% expanded would also be a change.
    saved.set(REG_EXPAND_SZ, L"%SystemRoot%\\x;C:\\Users\\张三\\.local\\bin\\");
    EXPECT_FALSE(AddToUserPath(folder).value().changed);
    EXPECT_EQ(saved.get().second, L"%SystemRoot%\\x;C:\\Users\\张三\\.local\\bin\\");

    // REG_MULTI_SZ has the number 7, which is the number in the message. The type is read again
    // afterwards to show that the refusal came before any write.
    saved.set(REG_MULTI_SZ, L"C:\\a");
    EXPECT_EQ(AddToUserPath(folder).error().text(), "用户 PATH 的类型不是字符串（7），为避免破坏它不做修改");
    EXPECT_EQ(saved.get().first, static_cast<DWORD>(REG_MULTI_SZ));
}

// Entries that differ only in the case of letters outside ASCII name one folder on Windows (its
// names ignore case by the system's uppercase table): such an entry is not added a second time,
// and a removal takes it out.
TEST(AddToUserPath, CaseOfLettersOutsideAsciiIsIgnoredAsWindowsDoes) {
    SavedPath saved;
    struct Case {
        std::string inRegistry, folder;
    };
    // Each pair differs in the case of a letter outside ASCII; the Greek pair also differs in
    // slash direction and has a closing slash.
    const Case cases[] = {
        {"C:\\Users\\Ärger\\bin", "C:\\Users\\ärger\\bin"},
        {"C:\\Users\\Διάνα\\bin", "c:/users/διάνα/BIN/"},
        {"D:\\Иван\\tools", "d:\\иван\\TOOLS"},
        {"C:\\Users\\Øystein\\.local\\bin", "C:\\Users\\øYSTEIN\\.local\\bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::wstring value = L"C:\\Tools;" + base::widen(c.inRegistry);
        saved.set(REG_EXPAND_SZ, value);
        EXPECT_FALSE(AddToUserPath(c.folder).value().changed);
        EXPECT_EQ(saved.get().second, value);
        // The same folder text that was not added must now find the entry to remove. The separator
        // goes with it, leaving "C:\Tools" without a closing semicolon.
        EXPECT_TRUE(RemoveFromUserPath(c.folder).value().changed);
        EXPECT_EQ(saved.get().second, L"C:\\Tools");
    }
    // Another letter is another folder.
    saved.set(REG_EXPAND_SZ, base::widen("C:\\Users\\Ärger\\bin"));
    // Ä and Å differ by more than case, so the comparison must not drop accents.
    EXPECT_TRUE(AddToUserPath("C:\\Users\\Årger\\bin").value().changed);
}

TEST(Execute, HiddenRunWithOutputAndExitCode) {
    testing::TempDir dir;
    std::string out;
    // The lock keeps the text whole even if the sink is called from a thread other than the
    // test's.
    std::mutex mu;
    auto sink = [&](std::string_view b) {
        std::lock_guard lock(mu);
        out += b;
    };
    std::string cmd = std::string(::getenv("ComSpec") ? ::getenv("ComSpec") : "C:\\windows\\system32\\cmd.exe");
    auto st = Execute(base::Context::background(),
                      {.Path = cmd,
                       .Args = {"/c", "echo installing && exit 3"},
                       .Env = {"A=1", "SystemRoot=C:\\windows"},
                       .Dir = dir.path().string()},
                      sink);
    EXPECT_EQ(st.error().text(), "exit status 3");
    // Only a part is searched for, since echo also writes the space before "&&" and a line end.
    EXPECT_NE(out.find("installing"), std::string::npos) << out;
}

TEST(Execute, CancelStopsTheTree) {
    auto ctx = base::Context::withCancel(base::Context::background());
    std::string cmd = std::string(::getenv("ComSpec") ? ::getenv("ComSpec") : "C:\\windows\\system32\\cmd.exe");
    // Execute blocks this thread, so the cancel has to come from another one. The half second lets
    // the child start first; ping alone would run for about 29 seconds.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ctx.cancel();
    });
    // cmd.exe finds ping only through PATH, and the child's environment is exactly this list.
    auto st = Execute(ctx,
                      {.Path = cmd,
                       .Args = {"/c", "ping -n 30 127.0.0.1 >NUL"},
                       .Env = {"SystemRoot=C:\\windows", "PATH=C:\\windows\\system32"}},
                      nullptr);
    // A std::thread must be joined before it is destroyed, or the program terminates.
    canceller.join();
    EXPECT_EQ(st.error().text(), "signal: killed");
}

TEST(Execute, DeadlineStopsTheTreeAndSaysItTimedOut) {
    // A deadline has no callback: the run must notice it by itself, not wait for the process.
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(500));
    std::string cmd = std::string(::getenv("ComSpec") ? ::getenv("ComSpec") : "C:\\windows\\system32\\cmd.exe");
    auto began = std::chrono::steady_clock::now();
    auto st = Execute(ctx,
                      {.Path = cmd,
                       .Args = {"/c", "ping -n 30 127.0.0.1 >NUL"},
                       .Env = {"SystemRoot=C:\\windows", "PATH=C:\\windows\\system32"}},
                      nullptr);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(st);
    // A run past its deadline has its own text, unlike the "signal: killed" of a cancelled one.
    EXPECT_EQ(st.error().text(), kExecuteTimedOut);
    // The limit lies between the 500 ms deadline and the roughly 29 seconds of ping: wide enough
    // for a slow machine, yet too short for a run that waited for ping to end.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the run waited for the process";
}

}  // namespace
}  // namespace corvalet::toolinstall
