// The application object's own methods and its construction, without a window process.

#include "app/app.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvalet::app {
namespace {
using nlohmann::json;

// Stands in for the real window and records what the application asks of it. setSize changes what
// size() reports next, so a resize can be followed by another that builds on it.
struct RecordingWindow : platform::AppWindow {
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::string> opened;
    platform::WindowSize current{1280, 820};
    int presented = 0, closes = 0;
    void emit(std::string_view e, const json& p) override { events.emplace_back(std::string(e), p); }
    void present() override { ++presented; }
    platform::WindowSize size() override { return current; }
    void setSize(platform::WindowSize s) override { current = s; }
    void close() override { ++closes; }
    base::Status openURL(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
    std::string picked;               // what the folder picker answers; empty: cancelled
    std::vector<std::string> starts;  // the folders the picker was opened at
    base::Result<std::string> pickFolder(const std::string&, const std::string& start) override {
        starts.push_back(start);
        // A cancelled pick is a successful result holding an empty string, not an error.
        return picked;
    }
    bool askQuestion(const std::string&, const std::string&) override { return false; }
    void showError(const std::string&, const std::string&) override {}
};

class AppShell : public ::testing::Test {
protected:
    // The bound methods work on the returned App, so a test keeps it in a local variable while it
    // uses call(). The first default address ends with a slash on purpose; FixedAnswers checks
    // that it is dropped.
    std::unique_ptr<App> makeApp(std::vector<std::string> lines = {"https://a.example/", "https://b.example",
                                                                   "https://c.example"}) {
        AppSettings s = defaultSettings();
        s.lineURLs = std::move(lines);
        s.dataDir = tmp / "data";
#ifdef _WIN32
        ::_putenv_s("USERPROFILE", (tmp / "home").string().c_str());
#else
        ::setenv("HOME", (tmp / "home").c_str(), 1);
#endif
        // The home variable is changed before construction, so a lookup of the home folder from
        // here on finds the temporary one.
        auto app = App::NewApp(s);
        app->bind(table);
        return app;
    }
    // Goes by method name through the binding table. The answer is an object with "result" or
    // "error", or an empty object when a method succeeds with nothing to return.
    json call(const std::string& method, json args = json::array()) { return table.call(method, args).toJson(); }

    testing::TempDir tmp;
    BindingTable table;
};

TEST_F(AppShell, FixedAnswers) {
    auto app = makeApp();
    // In nlohmann's brace lists, a list made up of string-led pairs becomes an object, while a
    // plain list such as {"codex", true} becomes an array. That is why expected answers have
    // doubled braces and arguments single ones.
    EXPECT_EQ(call("GetVersion"), json({{"result", "1.0.8"}}));
    EXPECT_EQ(call("GetServerURL"), json({{"result", "https://a.example"}})) << "never ends with a slash";
    EXPECT_EQ(call("TermRelayStatus"),
              json({{"result", {{"connected", false}, {"relay", ""}, {"error", "nothing to do"}}}}));
    EXPECT_EQ(call("TermList"), json({{"result", json::array()}}));
    EXPECT_EQ(call("TermViewerCounts"), json({{"result", json::object()}}));
    EXPECT_EQ(call("TermRemove", {"s1"}), json::object());
    EXPECT_EQ(call("TermGetLaunchPrefs", {"codex"}),
              json({{"result", {{"working_dir", ""}, {"skip_permissions", false}}}}));
    struct Fixed {
        const char* method;
        json args;
        const char* text;
    } fixed[] = {
        {"PlanToolUninstall", {"codex"}, "工具卸载功能暂未开放，请使用各工具的官方卸载方式"},
        {"UninstallTool", {"codex", true}, "工具卸载功能暂未开放，请使用各工具的官方卸载方式"},
        {"ForceCloseRunningCli", {"codex"}, "暂不支持从这里关闭进程，请先自己退出正在运行的窗口"},
        {"OpenDesktopApp", {"x"}, "桌面版暂未开放，请直接从开始菜单打开"},
        {"TermSetSkipPermissions", {"codex", true}, "远程终端功能暂未开放"},
        {"TermSetRemoteMode", {"s", "m"}, "远程终端功能暂未开放"},
        {"TermClose", {"s"}, "远程终端功能暂未开放"},
        {"TermKickViewers", {"s"}, "远程终端功能暂未开放"},
    };
    // These methods answer with a fixed text under "error" and no "result", and the comparison is
    // exact, so a change of wording must be made here as well.
    for (const auto& f : fixed) EXPECT_EQ(call(f.method, f.args), json({{"error", f.text}})) << f.method;
}

TEST_F(AppShell, OpenURLOnlyHandsWebAddressesToTheBrowser) {
    auto app = makeApp();
    auto window = std::make_shared<RecordingWindow>();
    // The window is handed over only here; OpenURL needs it to have somewhere to send the accepted
    // addresses.
    app->startup(base::Context::background(), window);
    // The cases describe an exact match on the start of the text: upper case and a leading space
    // are refused, while the rest of an address is not examined, so one with spaces in it passes.
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {{"https://x.example/a", true}, {"http://anything at all", true}, {"HTTPS://x", false},
                 {"file:///etc/passwd", false}, {"javascript:alert(1)", false},   {"", false},
                 {" https://x", false}};
    for (const auto& c : cases) {
        auto answer = call("OpenURL", {c.url});
        if (c.opens) {
            EXPECT_EQ(answer, json::object()) << c.url;
        } else {
            EXPECT_EQ(answer, json({{"error", "只能打开 http/https 链接"}})) << c.url;
        }
    }
    // The recorder keeps every address it is given, so comparing the whole list also shows that no
    // refused one reached the window.
    EXPECT_EQ(window->opened, (std::vector<std::string>{"https://x.example/a", "http://anything at all"}));
}

TEST_F(AppShell, WindowMethodsDoNothingBeforeStartup) {
    auto app = makeApp();
    // With no window yet, these answer like a success instead of reporting an error.
    EXPECT_EQ(call("EnterWideMode"), json::object());
    EXPECT_EQ(call("ExitWideMode"), json::object());
    EXPECT_EQ(call("Quit"), json::object());
    app->onSecondInstance({});
    auto window = std::make_shared<RecordingWindow>();
    // Starts narrower than wide mode, so that entering has something to change: the width goes
    // from 1100 to 1180 and back, and the height stays 700.
    window->current = {1100, 700};
    app->startup(base::Context::background(), window);
    call("EnterWideMode");
    EXPECT_EQ(window->current, (platform::WindowSize{1180, 700}));
    call("ExitWideMode");
    EXPECT_EQ(window->current, (platform::WindowSize{1100, 700}));
    app->onSecondInstance({{"--x"}, "/tmp"});
    // onSecondInstance ran twice, but the count is 1: the call made before startup is not replayed
    // when the window arrives, and startup does not present the window itself. The same holds for
    // the early Quit and the count of closes below.
    EXPECT_EQ(window->presented, 1);
    call("Quit");
    EXPECT_EQ(window->closes, 1);
}

TEST_F(AppShell, CorruptStateKeepsItsErrorForTheCore) {
    const auto statePath = tmp / "data" / "state.json";
    // The damaged file has to be in place before makeApp, because the state is read from the data
    // folder given there. Construction still yields an App, and the error comes out when
    // requireCore is asked.
    testing::writeFile(statePath, "{not json");
    auto app = makeApp();
    auto core = app->requireCore();
    ASSERT_FALSE(core);
    // Only the start of the message is fixed, so whatever follows may vary.
    EXPECT_TRUE(core.error().text().starts_with("本地状态文件 " + statePath.string() + " 已损坏"))
        << core.error().text();
    EXPECT_EQ(testing::readFile(statePath), "{not json") << "the file is left as it is";
    EXPECT_EQ(call("GetVersion"), json({{"result", "1.0.8"}})) << "the shell still works";
}

std::string utf8(const std::filesystem::path& path) {
    // In C++20 u8string() gives char8_t text, which does not convert to std::string by itself;
    // copying it element by element keeps the UTF-8 bytes. path.string() would go through the ANSI
    // code page on Windows.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Folders travel as UTF-8 text to the page and into the state file; on Windows they must still
// name the folder itself (C:\Users\张三\项目), not what the ANSI code page makes of the text.
TEST_F(AppShell, WorkingFolderWithANonAsciiNameIsOfferedAgain) {
    auto app = makeApp();
    auto window = std::make_shared<RecordingWindow>();
    app->startup(base::Context::background(), window);
    // A path built from a u8 literal is read as UTF-8 on every platform, whatever the code page.
    const auto home = tmp.path() / std::filesystem::path(u8"张三");
    const auto project = home / std::filesystem::path(u8"项目 José");
    std::filesystem::create_directories(project);
    testing::ScopedEnv env;
#ifdef _WIN32
    env.set("USERPROFILE", home);
#else
    // This comes after makeApp set another home, and the first pick is still expected to start
    // here, so the home folder must be looked up at the time of the pick and not remembered from
    // construction.
    env.set("HOME", home);
#endif
    window->picked = utf8(project);
    EXPECT_EQ(call("PickWorkingDir", {"codex"}), json({{"result", utf8(project)}}));
    EXPECT_EQ(call("GetToolWorkingDir", {"codex"}), json({{"result", utf8(project)}}));
    // An empty answer plays the user cancelling the second pick. The picker has been opened by
    // then, so its starting folder is recorded all the same.
    window->picked.clear();
    EXPECT_EQ(call("PickWorkingDir", {"codex"}), json({{"result", ""}}));
    EXPECT_EQ(window->starts, (std::vector<std::string>{utf8(home), utf8(project)}))
        << "the first pick opens at the home folder, the next at the chosen one";
}

}  // namespace
}  // namespace corvalet::app
