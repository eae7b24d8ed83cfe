// The real corvalet.exe under Wine: with the test runtime in a fixed runtime folder it shows the
// embedded page at its own origin, answers the page's calls only from that origin, keeps the view
// on it, sizes the window, and ends cleanly; without a runtime it fails without a window and
// without writing anything; a second launch hands over to the first and ends.
//
// Each test has a private profile (APPDATA, LOCALAPPDATA, USERPROFILE) under a Chinese folder
// name. The browser opener is Windows' own (ShellExecuteW); for the test the https handler of
// the Wine prefix is pointed at a recorder and put back afterwards.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "frontend/embed/assets.h"
#include "platform/single_instance_names.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvalet::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

fs::path besideBuild(const char* unixPath) { return base::pathFromUtf8(std::string("Z:") + unixPath).make_preferred(); }

// The test's own desktop: a Wine virtual desktop of this size (set in the prefix's registry under
// its own name, so no other program's desktop changes).
constexpr const wchar_t* kDesktop = L"CorvaletWindowTest";
constexpr const wchar_t* kDesktopSize = L"1600x1000";

void useTestDesktop() {
    HKEY key = nullptr;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr);
    std::wstring size = kDesktopSize;
    ::RegSetValueExW(key, kDesktop, 0, REG_SZ, reinterpret_cast<const BYTE*>(size.c_str()),
                     static_cast<DWORD>((size.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

// Runs fn on a thread attached to the test's desktop, where the program's windows are.
template <typename F>
void onTestDesktop(F fn) {
    std::thread([&] {
        // The desktop exists once the first program on it has started.
        HDESK desktop = nullptr;
        for (int i = 0; i < 300 && !desktop; ++i) {
            desktop = ::OpenDesktopW(kDesktop, 0, FALSE, GENERIC_ALL);
            if (!desktop) std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(desktop, nullptr);
        ASSERT_TRUE(::SetThreadDesktop(desktop));
        fn();
        ::CloseDesktop(desktop);
    }).join();
}

struct Finished {
    DWORD exitCode = 0;
    std::string standardError;
};

// Runs a program with the test's environment, its standard error in a file; gives up after a
// minute (a hang is a failure, not a wait).
Finished runProgram(const fs::path& program, const fs::path& errFile, std::optional<HANDLE>* keepRunning = nullptr) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE err = ::CreateFileW(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = err;
    si.hStdError = err;
    // A desktop of the test's own, of a known size, whatever display the test runs on.
    std::wstring desktop = kDesktop;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = L"\"" + program.native() + L"\"";
    Finished out;
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << program << ": " << ::GetLastError();
        ::CloseHandle(err);
        out.exitCode = 0xdead;
        return out;
    }
    ::CloseHandle(err);
    ::CloseHandle(pi.hThread);
    if (keepRunning) {
        *keepRunning = pi.hProcess;
        return out;
    }
    if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << program << " did not end within a minute";
        ::TerminateProcess(pi.hProcess, 99);
        ::WaitForSingleObject(pi.hProcess, 5000);
    }
    ::GetExitCodeProcess(pi.hProcess, &out.exitCode);
    ::CloseHandle(pi.hProcess);
    out.standardError = readFile(errFile);
    return out;
}

// Points the prefix's https handler at `command` for the test's life and puts the old one back.
class HttpsHandler {
public:
    explicit HttpsHandler(const std::wstring& command) {
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
        wchar_t old[2048] = {};
        DWORD bytes = sizeof(old) - sizeof(wchar_t);
        if (::RegQueryValueExW(key_, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old), &bytes) == ERROR_SUCCESS)
            old_ = std::wstring(old);
        set(command);
    }
    ~HttpsHandler() {
        if (old_)
            set(*old_);
        else
            ::RegDeleteValueW(key_, nullptr);
        ::RegCloseKey(key_);
    }

private:
    static constexpr const wchar_t* kKey = L"Software\\Classes\\https\\shell\\open\\command";
    void set(const std::wstring& value) {
        ::RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    HKEY key_ = nullptr;
    std::optional<std::wstring> old_;
};

class WindowsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        useTestDesktop();
        profile_ = tmp_.path() / L"用户 甲";
        fs::create_directories(profile_ / L"AppData" / L"Roaming");
        fs::create_directories(profile_ / L"AppData" / L"Local");
        env_.set("USERPROFILE", profile_);
        env_.set("APPDATA", profile_ / L"AppData" / L"Roaming");
        env_.set("LOCALAPPDATA", profile_ / L"AppData" / L"Local");
        env_.unset("CLAUDE_CONFIG_DIR");
        env_.unset("CODEX_HOME");
        env_.set("CORVALET_TEST_NO_DIALOGS", "1");
        env_.set("CORVALET_TEST_RUNTIME_LOG", log());
        runtime_ = tmp_.path() / L"运行时";
        fs::create_directories(runtime_ / L"EBWebView" / L"x64");
        fs::copy_file(besideBuild(CORVALET_TEST_RUNTIME_DLL),
                      runtime_ / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");
    }

    fs::path dataDir() const { return profile_ / L"AppData" / L"Roaming" / L"Corvalet"; }
    fs::path log() const { return tmp_.path() / L"运行时记录.txt"; }
    fs::path program() const { return besideBuild(CORVALET_EXE); }

    // The runtime's observations: every value of each name, in order.
    std::multimap<std::string, std::string> observations() const {
        std::multimap<std::string, std::string> out;
        std::ifstream in(log(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            auto space = line.find(' ');
            out.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
        }
        return out;
    }
    static std::string one(const std::multimap<std::string, std::string>& seen, const std::string& name) {
        auto [from, to] = seen.equal_range(name);
        if (from == to) return "(none)";
        std::string all = from->second;
        for (auto it = std::next(from); it != to; ++it) all += " | " + it->second;
        return all;
    }
    static int count(const std::multimap<std::string, std::string>& seen, const std::string& name,
                     const std::string& value) {
        int n = 0;
        auto [from, to] = seen.equal_range(name);
        for (auto it = from; it != to; ++it) n += it->second == value;
        return n;
    }

    TempDir tmp_;
    ScopedEnv env_;
    fs::path profile_;
    fs::path runtime_;
};

TEST_F(WindowsWindow, ASessionWithTheTestRuntime) {
    // What the view would fetch: the document, and the first script and style sheet embedded.
    std::string fetch = "/";
    std::string script, style;
    for (const auto& entry : frontend::allAssets()) {
        if (script.empty() && entry.asset.mimeType == "text/javascript") script = std::string(entry.path);
        if (style.empty() && entry.asset.mimeType == "text/css") style = std::string(entry.path);
    }
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    fetch += "," + script + "," + style + ",/no-such-file.js";
    env_.set("CORVALET_TEST_RUNTIME_FETCH", fetch);
    env_.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime_);
    const fs::path opened = tmp_.path() / L"打开的链接";
    fs::create_directories(opened);
    env_.set("CORVALET_TEST_OPENED_DIR", opened);
    HttpsHandler recorder(L"\"" + besideBuild(CORVALET_URL_RECORDER).native() + L"\" \"%1\"");

    Finished run = runProgram(program(), tmp_.path() / L"stderr.txt");
    const auto seen = observations();
    SCOPED_TRACE(readFile(log()));
    SCOPED_TRACE(run.standardError);
    EXPECT_EQ(run.exitCode, 0u);

    // The runtime was started as a fixed-version runtime with a user data folder outside the
    // data folder, and the version the folder's DLL carries.
    EXPECT_EQ(one(seen, "create-environment"), "true type=1");
    EXPECT_EQ(one(seen, "target-version"), "120.0.2210.91");
    EXPECT_EQ(base::pathFromUtf8(one(seen, "user-data-folder")),
              profile_ / L"AppData" / L"Local" / L"Corvalet" / L"WebView");
    EXPECT_EQ(one(seen, "controller-parent"), "window");
    EXPECT_EQ(one(seen, "background-argb"), "255,19,19,19");
    EXPECT_EQ(one(seen, "setting-IsZoomControlEnabled"), "0");
    EXPECT_EQ(one(seen, "setting-IsStatusBarEnabled"), "0");
    EXPECT_EQ(one(seen, "setting-AreHostObjectsAllowed"), "0");
    EXPECT_EQ(one(seen, "zoom"), "1.000000");
    EXPECT_EQ(one(seen, "visible"), "1");

    // The app origin, served from the embedded files.
    EXPECT_EQ(one(seen, "resource-filter"), "https://corvalet.localhost/* 0");
    EXPECT_EQ(one(seen, "navigate"),
              "https://corvalet.localhost/ | https://corvalet.localhost/.corvalet/page-crashed.html");
    EXPECT_EQ(one(seen, "source"), "https://corvalet.localhost/");
    const std::string paths[] = {"/", script, style};
    for (int i = 0; i < 3; ++i) {
        const auto* asset = frontend::findAsset(paths[i]);
        ASSERT_NE(asset, nullptr) << paths[i];
        EXPECT_EQ(
            count(seen, "resource", "https://corvalet.localhost" + paths[i] + " 200 " + std::string(asset->mimeType)),
            1)
            << paths[i];
        EXPECT_TRUE(readFile(fs::path(log().native() + L".body" + std::to_wstring(i))) == asset->bytes) << paths[i];
    }
    EXPECT_EQ(one(seen, "resource-filter"), "https://corvalet.localhost/* 0");
    EXPECT_EQ(count(seen, "resource", "https://corvalet.localhost/no-such-file.js 404 -"), 1);
    EXPECT_EQ(count(seen, "resource", "https://corvalet.localhost.evil.example/index.html none"), 1);

    // Calls: answered from the app origin only; the foreign ones changed nothing.
    EXPECT_EQ(one(seen, "answer-1"), "none");
    EXPECT_EQ(one(seen, "answer-2"), "none");
    EXPECT_EQ(one(seen, "answer-3"), R"({"result":"windows"})");
    EXPECT_EQ(one(seen, "answer-4"), R"({"result":"1.0.8"})");
    json profiles = json::parse(one(seen, "answer-5"), nullptr, false);
    ASSERT_TRUE(profiles.is_object()) << one(seen, "answer-5");
    EXPECT_EQ(profiles["result"]["current"], json::object());
    EXPECT_EQ(one(seen, "answer-6"), "{}");
    EXPECT_GE(count(seen, "event", "profiles-updated"), 1);

    // The view stays on the app: other places are refused, clicked web links go to the browser,
    // and no new window is ever made.
    EXPECT_EQ(one(seen, "nav-app"), "allowed");
    EXPECT_EQ(one(seen, "nav-script"), "cancelled");
    EXPECT_EQ(one(seen, "nav-lookalike"), "cancelled");
    EXPECT_EQ(one(seen, "nav-link"), "cancelled");
    EXPECT_EQ(one(seen, "nav-file"), "cancelled");
    EXPECT_EQ(one(seen, "new-window-link"), "handled windows=0");
    EXPECT_EQ(one(seen, "new-window-app"), "handled windows=0");
    EXPECT_EQ(one(seen, "source-after-navigations"), "https://corvalet.localhost/");
    // The opener's recorder runs on its own, after the program handed it the address.
    std::string openedText;
    for (int i = 0; i < 200; ++i) {
        openedText.clear();
        for (const auto& file : fs::directory_iterator(opened))
            if (file.path().extension() == L".txt") openedText += readFile(file.path()) + "\n";
        if (openedText.find("new-window") != std::string::npos && openedText.find("/link") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(openedText.find("https://127.0.0.1:9/link"), std::string::npos) << openedText;
    EXPECT_NE(openedText.find("https://127.0.0.1:9/new-window"), std::string::npos) << openedText;
    EXPECT_EQ(openedText.find("script"), std::string::npos) << openedText;
    EXPECT_EQ(openedText.find("win.ini"), std::string::npos) << openedText;
    EXPECT_EQ(openedText.find("corvalet.localhost"), std::string::npos) << openedText;

    // Sizes at 96 DPI: the initial one, the minimum, and the wide mode's widening and undoing.
    EXPECT_EQ(one(seen, "dpi"), "96");
    EXPECT_EQ(one(seen, "client"), "1280x820");
    EXPECT_EQ(one(seen, "bounds"), "1280x820");
    EXPECT_EQ(one(seen, "client-after-shrink"), "960x640");
    EXPECT_EQ(one(seen, "client-before-wide"), "1000x700");
    EXPECT_EQ(one(seen, "client-wide"), "1180x700");
    EXPECT_EQ(one(seen, "bounds-wide"), "1180x700");
    EXPECT_EQ(one(seen, "client-after-wide"), "1000x700");

    // The folder picker belongs to the window; cancelling it chooses nothing.
    EXPECT_EQ(one(seen, "dialog"), "选择 Claude Code 的工作目录 owner=window");
    EXPECT_EQ(one(seen, "answer-10"), R"({"result":""})");

    // A failed render process is reloaded; one that keeps failing gives way to the error page.
    EXPECT_EQ(one(seen, "reloads-after-failure"), "1");
    EXPECT_EQ(one(seen, "reloads-after-crash-loop"), "3");
    EXPECT_EQ(one(seen, "source-after-crash-loop"), "https://corvalet.localhost/.corvalet/page-crashed.html");

    // The end: the view closed after its handlers were removed, the shut-down hook ran (the
    // bridge removed its discovery file), and the call in flight finished first.
    EXPECT_EQ(one(seen, "bridge-file-while-open"), "1");
    EXPECT_EQ(one(seen, "controller-closed"), "1");
    for (const char* slot : {"8", "26", "35", "45", "56"}) EXPECT_EQ(count(seen, "remove-handler", slot), 1) << slot;
    EXPECT_FALSE(fs::exists(dataDir() / L"cli-endpoint.dat"));
    json state = json::parse(readFile(dataDir() / L"state.json"), nullptr, false);
    EXPECT_EQ(state["current"], json({{"claude-code", "official"}})) << state.dump();
    EXPECT_EQ(state["skip_launch_hint"], true) << state.dump();

    EXPECT_EQ(one(seen, "unexpected-slot"), "(none)");
    EXPECT_EQ(one(seen, "call-after-close"), "(none)");
}

TEST_F(WindowsWindow, WithoutARuntimeTheProgramFailsAndWritesNothing) {
    struct Case {
        const char* name;
        bool emptyFolder;
    };
    for (const Case c : {Case{"no runtime installed", false}, Case{"an empty runtime folder", true}}) {
        SCOPED_TRACE(c.name);
        if (c.emptyFolder)
            env_.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", tmp_.path() / L"空的");
        else
            env_.unset("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
        Finished run = runProgram(program(), tmp_.path() / L"stderr.txt");
        EXPECT_NE(run.exitCode, 0u);
        EXPECT_NE(run.standardError.find("未找到 WebView2 运行时"), std::string::npos) << run.standardError;
        EXPECT_FALSE(fs::exists(dataDir())) << "the data folder was made";
        EXPECT_FALSE(fs::exists(profile_ / L"AppData" / L"Local" / L"Corvalet"));
    }
}

TEST_F(WindowsWindow, ARuntimeThatCannotStartIsReportedAndTheProgramEnds) {
    env_.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime_);
    env_.set("CORVALET_TEST_RUNTIME_FAIL", "environment");
    Finished run = runProgram(program(), tmp_.path() / L"stderr.txt");
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_NE(run.standardError.find("无法打开窗口：WebView2 运行时无法启动（0x80004005）"), std::string::npos)
        << run.standardError;
    EXPECT_FALSE(fs::exists(dataDir())) << "the data folder was made";
}

TEST_F(WindowsWindow, ASecondLaunchHandsOverAndEnds) {
    env_.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime_);
    // A lock of the same name for another user is not ours and stops nothing.
    auto other = platform::singleInstanceNames("com.corvalet.desktop", L"S-1-5-21-1-2-3-1001");
    HANDLE foreign = ::CreateMutexW(nullptr, TRUE, other.mutex.c_str());
    ASSERT_NE(foreign, nullptr);
    // The first instance stays open: its runtime makes the view and then waits.
    env_.set("CORVALET_TEST_RUNTIME_HOLD", "1");
    std::optional<HANDLE> first;
    (void)runProgram(program(), tmp_.path() / L"first.txt", &first);
    ASSERT_TRUE(first.has_value());
    // Until the first window exists (its hand-over window was made before it).
    HWND window = nullptr;
    onTestDesktop([&] {
        for (int i = 0; i < 300 && !window; ++i) {
            window = ::FindWindowW(L"CorvaletMainWindow", L"Corvalet");
            if (!window) std::this_thread::sleep_for(100ms);
        }
        if (window) ::ShowWindow(window, SW_MINIMIZE);
    });
    ASSERT_NE(window, nullptr) << readFile(tmp_.path() / L"first.txt");
    ASSERT_TRUE(::IsIconic(window));

    env_.set("CORVALET_TEST_RUNTIME_LOG", tmp_.path() / L"second-runtime.txt");
    Finished second = runProgram(program(), tmp_.path() / L"second.txt");
    EXPECT_EQ(second.exitCode, 0u) << second.standardError;
    // The second one never started a runtime of its own, and the first is still there.
    EXPECT_FALSE(fs::exists(tmp_.path() / L"second-runtime.txt"));
    EXPECT_EQ(::WaitForSingleObject(*first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // ... and brought back: no longer minimised.
    for (int i = 0; i < 100 && ::IsIconic(window); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(::IsIconic(window)) << second.standardError << readFile(tmp_.path() / L"first.txt");

    // Closing the first window ends the program normally.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(::WaitForSingleObject(*first, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0xdead;
    ::GetExitCodeProcess(*first, &code);
    EXPECT_EQ(code, 0u) << readFile(tmp_.path() / L"first.txt");
    if (code == STILL_ACTIVE) ::TerminateProcess(*first, 0);
    ::CloseHandle(*first);
    ::CloseHandle(foreign);
}

// The user's session ends (logoff, shutdown): the system sends the window WM_QUERYENDSESSION and
// WM_ENDSESSION and then ends the process without the window closing. By then the shut-down has
// run and the terminal bridge's discovery file, which would name a port that any local program
// may take next, is gone.
TEST_F(WindowsWindow, TheEndOfTheSessionRemovesTheDiscoveryFile) {
    env_.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime_);
    env_.set("CORVALET_TEST_RUNTIME_HOLD", "1");
    std::optional<HANDLE> running;
    (void)runProgram(program(), tmp_.path() / L"run.txt", &running);
    ASSERT_TRUE(running.has_value());
    const fs::path discovery = dataDir() / L"cli-endpoint.dat";
    HWND window = nullptr;
    onTestDesktop([&] {
        for (int i = 0; i < 300 && !window; ++i) {
            window = ::FindWindowW(L"CorvaletMainWindow", L"Corvalet");
            if (!window) std::this_thread::sleep_for(100ms);
        }
    });
    for (int i = 0; i < 300 && !fs::exists(discovery); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_NE(window, nullptr) << readFile(tmp_.path() / L"run.txt");
    EXPECT_TRUE(fs::exists(discovery)) << "the bridge did not start: " << readFile(tmp_.path() / L"run.txt");
    if (window) {
        onTestDesktop([&] {
            DWORD_PTR mayEnd = 0;
            ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, &mayEnd);
            EXPECT_NE(mayEnd, 0u) << "the window refused the end of the session";
            DWORD_PTR ignored = 0;
            EXPECT_NE(
                ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, &ignored), 0)
                << "the window did not answer WM_ENDSESSION";
        });
        EXPECT_FALSE(fs::exists(discovery)) << "the discovery file outlived the session";
    }
    // What the system does next.
    ::TerminateProcess(*running, 0);
    ::WaitForSingleObject(*running, 30000);
    ::CloseHandle(*running);
}

// The resources the build gives both programs: version, icon, and for the window program its
// manifest (common controls 6 for the task dialogs, per-monitor DPI awareness) and GUI subsystem.
TEST(WindowsPrograms, CarryTheirVersionIconManifestAndSubsystem) {
    struct Case {
        fs::path program;
        WORD subsystem;
        bool manifest;
    };
    for (const Case& c : {Case{besideBuild(CORVALET_EXE), IMAGE_SUBSYSTEM_WINDOWS_GUI, true},
                          Case{besideBuild(CORVALET_TERM_EXE), IMAGE_SUBSYSTEM_WINDOWS_CUI, false}}) {
        SCOPED_TRACE(c.program.string());
        DWORD ignored = 0;
        DWORD size = ::GetFileVersionInfoSizeW(c.program.c_str(), &ignored);
        ASSERT_GT(size, 0u);
        std::vector<BYTE> info(size);
        ASSERT_TRUE(::GetFileVersionInfoW(c.program.c_str(), 0, size, info.data()));
        wchar_t* version = nullptr;
        UINT length = 0;
        ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\080404b0\\ProductVersion",
                                     reinterpret_cast<void**>(&version), &length));
        EXPECT_EQ(std::wstring(version), L"1.0.8");

        HMODULE image =
            ::LoadLibraryExW(c.program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(image, nullptr);
        EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr);  // RT_GROUP_ICON
        HRSRC manifest = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));     // RT_MANIFEST
        if (c.manifest) {
            ASSERT_NE(manifest, nullptr);
            std::string text(static_cast<const char*>(::LockResource(::LoadResource(image, manifest))),
                             ::SizeofResource(image, manifest));
            for (const char* part : {"Microsoft.Windows.Common-Controls", "PerMonitorV2", "asInvoker",
                                     "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
                EXPECT_NE(text.find(part), std::string::npos) << part;
        }
        ::FreeLibrary(image);

        std::string bytes = readFile(c.program);
        ASSERT_GT(bytes.size(), 0x40u);
        auto peOffset = *reinterpret_cast<const std::uint32_t*>(bytes.data() + 0x3c);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + peOffset);
        EXPECT_EQ(nt->OptionalHeader.Subsystem, c.subsystem);
    }
}

}  // namespace
}  // namespace corvalet::testing
