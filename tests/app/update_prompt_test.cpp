// The launch-time update check of the self-updater against corvalet-sim: when it asks,
// what each answer does, and the error dialogs of an update chosen at launch.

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

    void emit(std::string_view, const json&) override {}
    void present() override {}
    platform::WindowSize size() override { return {1280, 820}; }
    void setSize(platform::WindowSize) override {}
    void close() override {}
    base::Status openURL(const std::string&) override { return {}; }
    base::Result<std::string> pickFolder(const std::string&, const std::string&) override { return std::string(); }
    bool askQuestion(const std::string&, const std::string&) override { return false; }
    base::Result<std::string> askChoice(const std::string& title, const std::string& message, const std::vector<std::string>& buttons) override {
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

    void SetUp() override {
        for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "share"},
                                 {"CLAUDE_CONFIG_DIR", "claude"}, {"CODEX_HOME", "codex"}})
            setEnvVar(name, (tmp / sub).string());
        fs::create_directories(tmp / "home");
        sim().control("DELETE", "/update");
        sim().control("DELETE", "/faults");
        sim().control("POST", "/counters/reset");
    }
    void TearDown() override { sim().control("DELETE", "/update"); }

    void publish(const std::string& version) {
        sim().control("POST", "/update/release", {{"version", version}, {"body", "setup " + version}, {"notes", "修复 A；新增 B"}});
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
            updater->AskQuestion = [this](const std::string& current, const selfupdate::Latest& latest) -> base::Result<std::string> {
                ++questions;
                EXPECT_EQ(current, "1.0.8");
                EXPECT_TRUE(latest.Verified());
                if (answer == "<error>") return base::fail("对话框坏了");
                return answer;
            };
        }
        updater->ShowError = [this](const std::string& title, const std::string& text) { errors.emplace_back(title, text); };
        updater->StartInstaller = [this](const std::string&, const std::vector<std::string>& args) {
            started.push_back(args);
            return base::Status{};
        };
        updater->CloseWindow = [this] { ++closes; };
        return updater;
    }

    // Runs the launch check and returns what it logged.
    std::string checkOnLaunch(SelfUpdater& updater) {
        ::testing::internal::CaptureStderr();
        updater.checkUpdateOnLaunch(base::Context::background());
        return ::testing::internal::GetCapturedStderr();
    }
    int manifestRequests() const {
        int n = 0;
        for (int line = 0; line < 3; ++line) n += sim().count(line, "GET /client/latest.json");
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
    EXPECT_NE(log.find("启动时检查更新：新版本 1.1.0 之前选了稍后（记录的是 1.1.0），不弹窗"), std::string::npos) << log;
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

TEST_F(UpdatePrompt, UpdateNowDownloadsStartsAndQuits) {
    publish("1.1.0");
    for (std::string yes : {"现在更新", "Yes"}) {
        started.clear();
        closes = 0;
        answer = yes;
        auto updater = makeUpdater();
        checkOnLaunch(*updater);
        ASSERT_EQ(started.size(), 1u) << yes;
        EXPECT_EQ(started[0], selfupdate::installerArguments());
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(errors.empty());
    }
    EXPECT_TRUE(fs::exists(data / "updates" / "Corvalet-Setup-1.1.0.exe"));
    EXPECT_EQ(selfupdate::LoadSkipped(data), "");
}

TEST_F(UpdatePrompt, DownloadFailureIsShownAndNothingStarts) {
    publish("1.1.0");
    for (int line = 0; line < 3; ++line) sim().control("POST", "/update/download", {{"line", line}, {"fault", "corrupt"}});
    answer = "现在更新";
    auto updater = makeUpdater();
    std::string log = checkOnLaunch(*updater);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "更新失败");
    EXPECT_TRUE(errors[0].second.starts_with("没能下载新版本 1.1.0：\n\n各条线路都没能下载安装包（")) << errors[0].second;
    EXPECT_TRUE(errors[0].second.ends_with("）\n\n客户端没有改动，可以稍后在设置页再试。")) << errors[0].second;
    EXPECT_NE(log.find("启动时更新：下载失败：各条线路都没能下载安装包"), std::string::npos) << log;
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(fs::exists(selfupdate::pendingPath(data)));
}

TEST_F(UpdatePrompt, StartFailureIsShownAndTheClientStays) {
    publish("1.1.0");
    answer = "现在更新";
    auto updater = makeUpdater();
    updater->StartInstaller = [](const std::string&, const std::vector<std::string>&) { return base::Status(base::fail("无法启动")); };
    std::string log = checkOnLaunch(*updater);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "更新失败");
    EXPECT_EQ(errors[0].second, "新版本 1.1.0 已下载，但没能启动安装程序：\n\n无法启动\n\n客户端没有改动，可以稍后在设置页再试。");
    EXPECT_NE(log.find("启动时更新：启动安装包失败：无法启动"), std::string::npos) << log;
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(updater->PrefetchUpdate().Ready) << "the download stays for the next try";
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
    EXPECT_TRUE(log.find("启动时检查更新：TaskDialog 用不了，改用普通对话框：TaskDialog 不可用") != std::string::npos) << log;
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
