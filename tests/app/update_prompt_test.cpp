// The launch-time update check of the self-updater against corvalet-sim: when it asks,
// what each answer does, and the error dialogs of an update chosen at launch. On Linux the
// client reads the Linux manifest and installs the package through pkexec (its runner recorded
// here) when it runs from the package's folder; the setup program's form is kept by one test
// that asks for the Windows package.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "app/self_updater.h"
#include "base/crypto.h"
#include "selfupdate/notes.h"
#include "selfupdate/records.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace corvalet::app {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

void setEnvVar(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// A window whose message dialogs are recorded and answered from the script.
class DialogWindow final : public platform::AppWindow {
public:
    std::mutex mu;
    std::vector<json> asked;  // {"title", "message", "buttons"}
    std::string answer = "cancel";
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::string> opened;

    void emit(std::string_view, const json&) override {}
    void present() override {}
    platform::WindowSize size() override { return {1280, 820}; }
    void setSize(platform::WindowSize) override {}
    void close() override {}
    base::Status openURL(const std::string& url) override {
        std::lock_guard lock(mu);
        opened.push_back(url);
        return {};
    }
    base::Result<std::string> pickFolder(const std::string&, const std::string&) override { return std::string(); }
    bool askQuestion(const std::string&, const std::string&) override { return false; }
    base::Result<std::string> askChoice(const std::string& title, const std::string& message,
                                        const std::vector<std::string>& buttons) override {
        std::lock_guard lock(mu);
        asked.push_back({{"title", title}, {"message", message}, {"buttons", buttons}});
        return answer;
    }
    void showError(const std::string& title, const std::string& message) override {
        std::lock_guard lock(mu);
        errors.emplace_back(title, message);
    }
};

class UpdatePrompt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new testing::SimProcess(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    static testing::SimProcess& sim() { return *sim_; }

    testing::TempDir tmp;
    fs::path data = tmp / "数据";
    std::shared_ptr<WindowSlot> window = std::make_shared<WindowSlot>();
    int questions = 0;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<std::vector<std::string>> started;
    int closes = 0;
    // The installed package's folder, with the running program in it.
    fs::path packageDir = tmp / "usr" / "lib" / "corvalet";
    // What pkexec was given, the sealed bytes it could read, and its exit code (or "missing").
    std::vector<std::vector<std::string>> pkexecRuns;
    std::vector<std::string> sealedBytes;
    std::string pkexecAnswer = "0";
    std::vector<std::string> relaunched;

    void SetUp() override {
        for (auto [name, sub] : {std::pair{"HOME", "home"},
                                 {"XDG_CONFIG_HOME", "config"},
                                 {"XDG_DATA_HOME", "share"},
                                 {"CLAUDE_CONFIG_DIR", "claude"},
                                 {"CODEX_HOME", "codex"}})
            setEnvVar(name, (tmp / sub).string());
        fs::create_directories(tmp / "home");
        sim().control("DELETE", "/update");
        sim().control("DELETE", "/faults");
        sim().control("POST", "/counters/reset");
    }
    void TearDown() override { sim().control("DELETE", "/update"); }

    void publish(const std::string& version) {
        sim().control("POST", "/update/release",
                      {{"version", version},
                       {"body", "setup " + version},
                       {"deb_body", "package " + version},
                       {"notes", "修复 A；新增 B"}});
    }

    // The updater on the sim's lines, with the dialogs and the hand-over replaced by recorders.
    std::unique_ptr<SelfUpdater> makeUpdater(bool replaceQuestion = true) {
        FeatureContext ctx;
        ctx.settings = defaultSettings();
        ctx.settings.lineURLs = sim().lines();
        ctx.settings.updatePublicKey = sim().firstLine()["update_pubkey"];
        ctx.settings.extraCAFiles = {sim().caFile()};
        ctx.settings.dataDir = data;
        ctx.window = window;
        fs::create_directories(data);
        auto updater = std::make_unique<SelfUpdater>(ctx);
        updater->Version = "1.0.8";
        if (replaceQuestion) {
            updater->AskQuestion = [this](const std::string& current,
                                          const selfupdate::Latest& latest) -> base::Result<std::string> {
                ++questions;
                EXPECT_EQ(current, "1.0.8");
                EXPECT_TRUE(latest.Verified());
                if (answer == "<error>") return base::fail("对话框坏了");
                return answer;
            };
        }
        updater->ShowError = [this](const std::string& title, const std::string& text) {
            errors.emplace_back(title, text);
        };
        updater->StartInstaller = [this](const std::string&, const std::vector<std::string>& args) {
            started.push_back(args);
            return base::Status{};
        };
        updater->CloseWindow = [this] { ++closes; };
        updater->PackageDir = packageDir;
        updater->ProgramPath = packageDir / "corvalet";
        updater->DebInstall.run = [this](const std::vector<std::string>& argv) -> base::Result<int> {
            pkexecRuns.push_back(argv);
            // The last two arguments name this process and the sealed copy's descriptor.
            sealedBytes.push_back(testing::readFile("/proc/" + argv.at(argv.size() - 2) + "/fd/" + argv.back()));
            if (pkexecAnswer == "missing")
                return base::fail(base::Error("找不到 pkexec", selfupdate::kProgramNotFound));
            return std::stoi(pkexecAnswer);
        };
        updater->Relaunch = [this](const std::string& program) {
            relaunched.push_back(program);
            return base::Status{};
        };
        return updater;
    }

    // Runs the launch check and returns what it logged.
    std::string checkOnLaunch(SelfUpdater& updater) {
        ::testing::internal::CaptureStderr();
        updater.checkUpdateOnLaunch(base::Context::background());
        return ::testing::internal::GetCapturedStderr();
    }
    int manifestRequests() const {
        return requests("GET /client/latest.json") + requests("GET /client/linux/latest.json");
    }
    int requests(const std::string& what) const {
        int n = 0;
        for (int line = 0; line < 3; ++line) n += sim().count(line, what);
        return n;
    }

private:
    static inline testing::SimProcess* sim_ = nullptr;
};

int lines(const std::string& log) { return static_cast<int>(std::count(log.begin(), log.end(), '\n')); }

TEST_F(UpdatePrompt, PostponedVersionIsNotAskedAgain) {
    publish("1.1.0");
    ASSERT_TRUE(selfupdate::SaveSkipped(data, "1.1.0"));
    auto updater = makeUpdater();
    std::string log = checkOnLaunch(*updater);
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(lines(log), 1) << log;
    EXPECT_NE(log.find("启动时检查更新：新版本 1.1.0 之前选了稍后（记录的是 1.1.0），不弹窗"), std::string::npos)
        << log;
    // The settings screen still reports it.
    EXPECT_TRUE(updater->CheckUpdate().Available);
}

TEST_F(UpdatePrompt, ALaterVersionIsAsked) {
    publish("1.1.1");
    ASSERT_TRUE(selfupdate::SaveSkipped(data, "1.1.0"));
    answer = "稍后";
    auto updater = makeUpdater();
    checkOnLaunch(*updater);
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(selfupdate::LoadSkipped(data), "1.1.1");
}

TEST_F(UpdatePrompt, AnswersAndWhatTheyDo) {
    publish("1.1.0");
    struct Case {
        std::string answer;
        std::string skipped;  // recorded afterwards
        std::string log;      // a piece of the log, when one is expected
    } cases[] = {
        {"稍后", "1.1.0", ""},
        {" no ", "1.1.0", ""},
        {"CANCEL", "1.1.0", ""},
        {"也许", "", "启动时检查更新：对话框返回了意料之外的值 \"也许\"，当作没有回答"},
        {"<error>", "", "启动时检查更新：对话框出错：对话框坏了"},
    };
    for (const auto& c : cases) {
        fs::remove(selfupdate::skippedPath(data));
        answer = c.answer;
        auto updater = makeUpdater();
        std::string log = checkOnLaunch(*updater);
        EXPECT_EQ(selfupdate::LoadSkipped(data), c.skipped) << c.answer;
        if (!c.log.empty()) {
            EXPECT_NE(log.find(c.log), std::string::npos) << c.answer << ": " << log;
        }
        EXPECT_TRUE(started.empty()) << c.answer;
    }
}

TEST_F(UpdatePrompt, UpdateNowInstallsThePackageAndStartsTheNewClient) {
    publish("1.1.0");
    for (std::string yes : {"现在更新", "Yes"}) {
        pkexecRuns.clear();
        sealedBytes.clear();
        relaunched.clear();
        closes = 0;
        answer = yes;
        auto updater = makeUpdater();
        checkOnLaunch(*updater);
        ASSERT_EQ(pkexecRuns.size(), 1u) << yes;
        EXPECT_EQ(pkexecRuns[0][0], "pkexec");
        EXPECT_EQ(std::vector<std::string>(pkexecRuns[0].begin() + 1, pkexecRuns[0].begin() + 3),
                  (std::vector<std::string>{"/bin/sh", "-c"}));
        EXPECT_EQ(sealedBytes[0], "package 1.1.0") << "the administrator's process reads the checked bytes";
        EXPECT_EQ(relaunched, std::vector<std::string>{(packageDir / "corvalet").string()});
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(started.empty()) << "no setup program on Linux";
    }
    EXPECT_TRUE(fs::exists(data / "updates" / "Corvalet-1.1.0.deb"));
    EXPECT_FALSE(fs::exists(data / "updates" / "Corvalet-Setup-1.1.0.exe"));
    EXPECT_EQ(requests("GET /client/latest.json"), 0) << "the Windows manifest is not read";
    EXPECT_EQ(selfupdate::LoadSkipped(data), "");
}

// The setup program's form, as Windows runs it: the Windows manifest, the setup program started
// with its arguments, and nothing of the Linux path.
TEST_F(UpdatePrompt, TheSetupProgramFormStaysAsItWas) {
    publish("1.1.0");
    answer = "现在更新";
    auto updater = makeUpdater();
    updater->Package = selfupdate::Package::WindowsSetup;
    checkOnLaunch(*updater);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], selfupdate::installerArguments());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(pkexecRuns.empty());
    EXPECT_TRUE(relaunched.empty());
    EXPECT_TRUE(fs::exists(data / "updates" / "Corvalet-Setup-1.1.0.exe"));
    EXPECT_EQ(requests("GET /client/linux/latest.json"), 0);
    // Its start failure keeps its own words.
    errors.clear();
    closes = 0;
    updater->StartInstaller = [](const std::string&, const std::vector<std::string>&) {
        return base::Status(base::fail("无法启动"));
    };
    checkOnLaunch(*updater);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].second,
              "新版本 1.1.0 已下载，但没能启动安装程序：\n\n无法启动\n\n客户端没有改动，可以稍后在设置页再试。");
    EXPECT_EQ(closes, 0);
}

TEST_F(UpdatePrompt, DownloadFailureIsShownAndNothingStarts) {
    publish("1.1.0");
    for (int line = 0; line < 3; ++line)
        sim().control("POST", "/update/download", {{"line", line}, {"fault", "corrupt"}});
    answer = "现在更新";
    auto updater = makeUpdater();
    std::string log = checkOnLaunch(*updater);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "更新失败");
    EXPECT_TRUE(errors[0].second.starts_with("没能下载新版本 1.1.0：\n\n各条线路都没能下载安装包（"))
        << errors[0].second;
    EXPECT_TRUE(errors[0].second.ends_with("）\n\n客户端没有改动，可以稍后在设置页再试。")) << errors[0].second;
    EXPECT_NE(log.find("启动时更新：下载失败：各条线路都没能下载安装包"), std::string::npos) << log;
    EXPECT_TRUE(pkexecRuns.empty());
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(fs::exists(selfupdate::pendingPath(data)));
}

// Cancelled or refused authorisation, a failed install or no pkexec at all: the error dialog
// gives the exact command, the client stays, and the downloaded package stays for the next try.
TEST_F(UpdatePrompt, InstallFailuresGiveTheCommandAndKeepThePackage) {
    publish("1.1.0");
    const std::string deb = (data / "updates" / "Corvalet-1.1.0.deb").string();
    const std::string command = "sudo apt-get install -y '" + deb + "'";
    struct Case {
        std::string pkexec;
        std::string message;
    } cases[] = {
        {"126", "已取消管理员授权，更新没有安装。安装包已保存，也可以在终端里运行：\n" + command},
        {"127", "没有获得管理员授权，更新没有安装。安装包已保存，可以在终端里运行：\n" + command},
        {"100", "安装更新失败（退出码 100）。安装包已保存，可以在终端里运行：\n" + command},
        {"missing", "没有找到 pkexec，无法以管理员身份安装更新。安装包已保存，请在终端里运行：\n" + command},
    };
    for (const auto& c : cases) {
        errors.clear();
        relaunched.clear();
        closes = 0;
        pkexecAnswer = c.pkexec;
        answer = "现在更新";
        auto updater = makeUpdater();
        std::string log = checkOnLaunch(*updater);
        ASSERT_EQ(errors.size(), 1u) << c.pkexec;
        EXPECT_EQ(errors[0].first, "更新失败");
        EXPECT_EQ(errors[0].second,
                  "新版本 1.1.0 已下载，但没能安装：\n\n" + c.message + "\n\n客户端没有改动，可以稍后在设置页再试。");
        EXPECT_NE(log.find("启动时更新：安装失败："), std::string::npos) << log;
        EXPECT_EQ(closes, 0) << c.pkexec;
        EXPECT_TRUE(relaunched.empty()) << c.pkexec;
        EXPECT_TRUE(fs::exists(deb)) << c.pkexec;
        EXPECT_EQ(updater->PrefetchUpdate().Ready, true) << c.pkexec << ": the download stays for the next try";
        // The settings screen's restart says the same.
        EXPECT_EQ(updater->QuitForUpdate().error().text(), c.message) << c.pkexec;
    }
}

// Installed, but the new client cannot be started: the client says so and keeps running rather
// than vanishing.
TEST_F(UpdatePrompt, ANewClientThatCannotStartIsReported) {
    publish("1.1.0");
    auto updater = makeUpdater();
    ASSERT_TRUE(updater->DownloadAndApplyUpdate().Success);
    updater->Relaunch = [](const std::string&) { return base::Status(base::fail("找不到程序")); };
    auto status = updater->QuitForUpdate();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(),
              "新版本 1.1.0 已安装，但没能重新启动客户端：找不到程序。请关闭 Corvalet 后从应用菜单重新打开。");
    EXPECT_EQ(pkexecRuns.size(), 1u);
    EXPECT_EQ(closes, 0);
}

// A client not run from the package's folder (a build in a source tree) cannot install the
// package: nothing is downloaded; the launch notice tells where the package lies, once per version.
TEST_F(UpdatePrompt, NotFromThePackageOnlyTellsWhereToGetIt) {
    const json release = sim().control("POST", "/update/release",
                                       {{"version", "1.1.0"}, {"deb_body", "package 1.1.0"}, {"notes", "修复 A"}});
    auto updater = makeUpdater(false);
    updater->ProgramPath = tmp / "src" / "build" / "corvalet";
    auto dialogs = std::make_shared<DialogWindow>();
    dialogs->answer = "打开下载地址";
    window->attach(base::Context::background(), dialogs);

    UpdateInfo info = updater->CheckUpdate();
    EXPECT_TRUE(info.Available);
    EXPECT_EQ(info.Install, "manual");
    EXPECT_EQ(info.DownloadURL, release["deb_url"]);
    ApplyResult apply = updater->DownloadAndApplyUpdate();
    EXPECT_FALSE(apply.Success);
    EXPECT_EQ(apply.Message, "这个客户端不是从安装包运行的，不能自动更新。新版本 1.1.0 的安装包：" +
                                 release["deb_url"].get<std::string>());

    checkOnLaunch(*updater);
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0]["title"], "发现新版本");
    EXPECT_EQ(dialogs->asked[0]["buttons"], json({"打开下载地址", "知道了"}));
    std::string message = dialogs->asked[0]["message"];
    EXPECT_EQ(message,
              "Corvalet 1.1.0 已发布（当前 1.0.8）。\n\n修复 A\n\n"
              "这个客户端不是从安装包运行的（例如从源码构建），不能自动更新。请下载新版本的安装包，用系统的软件安装工具"
              "安装：\n" +
                  release["deb_url"].get<std::string>());
    EXPECT_EQ(dialogs->opened, std::vector<std::string>{release["deb_url"]});
    EXPECT_EQ(selfupdate::LoadSkipped(data), "1.1.0");
    checkOnLaunch(*updater);
    EXPECT_EQ(dialogs->asked.size(), 1u) << "asked once per version";

    EXPECT_EQ(requests("GET /client/{file}"), 0);
    EXPECT_TRUE(pkexecRuns.empty());
    EXPECT_FALSE(fs::exists(data / "updates"));
}

// A host that serves the Windows manifest (validly signed) on the Linux path offers nothing to the
// Linux client: the setup program is never downloaded, whatever the page or the launch asks.
TEST_F(UpdatePrompt, AWindowsManifestIsNeverDownloadedOnLinux) {
    publish("1.1.0");
    for (int line = 0; line < 3; ++line)
        sim().control("POST", "/update/manifest", {{"line", line}, {"mode", "windows"}});
    answer = "现在更新";
    auto updater = makeUpdater();
    EXPECT_FALSE(updater->CheckUpdate().Available);
    EXPECT_EQ(updater->DownloadAndApplyUpdate().Message, "没有可用的更新");
    checkOnLaunch(*updater);
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(requests("GET /client/linux/latest.json"), 9) << "each host asked three times";
    EXPECT_EQ(requests("GET /client/{file}"), 0);
    EXPECT_TRUE(pkexecRuns.empty());
    EXPECT_FALSE(fs::exists(data / "updates"));
}

// A setup program left pending (by a client that once read the Windows manifest) is forgotten,
// never handed to pkexec.
TEST_F(UpdatePrompt, ALeftoverSetupProgramIsNeverInstalled) {
    fs::create_directories(data / "updates");
    const fs::path setup = data / "updates" / "Corvalet-Setup-1.1.0.exe";
    testing::writeFile(setup, "setup 1.1.0");
    ASSERT_TRUE(selfupdate::SavePending(data, "1.1.0", setup.string(), base::sha256Hex("setup 1.1.0")));
    auto updater = makeUpdater();
    EXPECT_FALSE(updater->PrefetchUpdate().Ready);
    EXPECT_EQ(updater->QuitForUpdate().error().text(), "没有已下载的更新");
    EXPECT_FALSE(fs::exists(selfupdate::pendingPath(data)));
    EXPECT_TRUE(pkexecRuns.empty());
}

// Without a replacement, the task dialog is tried; this system has none, so the window's question
// with the update's own buttons is asked, and closing it counts as "稍后".
TEST_F(UpdatePrompt, FallBackQuestionAndClosingItPostpones) {
    publish("1.1.0");
    auto updater = makeUpdater(false);
    auto dialogs = std::make_shared<DialogWindow>();
    window->attach(base::Context::background(), dialogs);
    std::string log = checkOnLaunch(*updater);
    ASSERT_EQ(dialogs->asked.size(), 1u);
    EXPECT_EQ(dialogs->asked[0]["title"], "发现新版本");
    EXPECT_EQ(dialogs->asked[0]["message"], selfupdate::updatePromptMessage("1.0.8", "1.1.0", "修复 A；新增 B"));
    EXPECT_EQ(dialogs->asked[0]["buttons"], json({"现在更新", "稍后"}));
    EXPECT_EQ(lines(log), 1) << log;
    EXPECT_TRUE(log.find("启动时检查更新：TaskDialog 用不了，改用普通对话框：TaskDialog 不可用") != std::string::npos)
        << log;
    EXPECT_EQ(selfupdate::LoadSkipped(data), "1.1.0");
}

TEST_F(UpdatePrompt, DevelopmentBuildChecksNothing) {
    publish("1.1.0");
    auto updater = makeUpdater();
    updater->Version = "1.0.8-dev";
    std::string log = checkOnLaunch(*updater);
    EXPECT_NE(log.find("启动时检查更新：当前是开发版（\"1.0.8-dev\"），不检查"), std::string::npos) << log;
    EXPECT_EQ(manifestRequests(), 0);
    EXPECT_EQ(questions, 0);
}

TEST_F(UpdatePrompt, ScheduledCheckRunsAfterTheDelayOrNotAtAll) {
    publish("1.1.0");
    answer = "稍后";
    auto updater = makeUpdater();
    // Abandoned: the window ends during the wait.
    updater->LaunchCheckDelay = std::chrono::hours(1);
    auto token = base::Context::withCancel(base::Context::background());
    updater->start(token);
    token.cancel();
    updater->join();
    EXPECT_EQ(manifestRequests(), 0);
    EXPECT_EQ(questions, 0);
    // Runs once the delay passed.
    updater->LaunchCheckDelay = 0ms;
    updater->start(base::Context::withCancel(base::Context::background()));
    updater->join();
    EXPECT_EQ(questions, 1);
}

}  // namespace
}  // namespace corvalet::app
