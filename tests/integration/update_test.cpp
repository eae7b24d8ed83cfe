// Self-update seen from outside: corvalet-devhost against corvalet-sim, which publishes the setup
// stand-in as a signed update. The devhost trusts only the sim's key of this run.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "blackbox_sandbox.h"

namespace corvalet::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> kSetupArgs = {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/CVRELAUNCH=1"};

class UpdateBlackBox : public SimSuite {
protected:
    Sandbox box;
    fs::path record = box.root() / "安装记录.json";

    void SetUp() override {
        SimSuite::SetUp();
        sim().control("DELETE", "/update");
        sim().control("POST", "/counters/reset");
    }
    void TearDown() override {
        sim().control("DELETE", "/update");
        SimSuite::TearDown();
    }

    // Publishes the setup stand-in as version 1.0.10 (the client is 1.0.8); its download address
    // names API host 1 (line 2), the first host of the update order.
    json publish(const std::string& version = "1.0.10") {
        return sim().control("POST", "/update/release",
                             {{"version", version}, {"file", CORVALET_SETUP_STANDIN}, {"notes", "- 修复 A\n- 新增 B"}, {"url_line", 1}});
    }

    std::unique_ptr<DevhostProcess> start() {
        auto options = box.devhost(sim());
        options.args.push_back("--update-pubkey");
        options.args.push_back(sim().firstLine()["update_pubkey"]);
        options.env["CORVALET_SETUP_RECORD"] = record.string();
        return std::make_unique<DevhostProcess>(options);
    }

    int downloads(int line) const { return sim().count(line, "GET /client/{file}"); }
    int allDownloads() const { return downloads(0) + downloads(1) + downloads(2); }
    fs::path updatesDir() const { return box.dataDir() / "updates"; }
    std::vector<std::string> updateFiles() const {
        std::vector<std::string> names;
        if (!fs::exists(updatesDir())) return names;
        for (const auto& e : fs::directory_iterator(updatesDir())) names.push_back(e.path().filename().string());
        return names;
    }
    static int countOf(const std::string& text, const std::string& piece) {
        int n = 0;
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }
};

TEST_F(UpdateBlackBox, FirstHostDownSecondBadSignatureThirdDecides) {
    publish();
    // The update order is line 2, line 1, line 3.
    sim().control("POST", "/faults", {{"line", 1}, {"path", "/client/latest.json"}, {"kind", "reset"}});
    sim().control("POST", "/update/manifest", {{"line", 0}, {"mode", "bad_signature"}});
    auto host = start();
    CallAnswer answer = host->call("CheckUpdate");
    ASSERT_TRUE(answer.resolved()) << answer.body;
    EXPECT_EQ(answer.result(), (json{{"available", true}, {"version", "1.0.10"}, {"changelog", "- 修复 A\n- 新增 B"}}));
    std::string log = host->stderrText();
    EXPECT_EQ(countOf(log, "更新信息来自 "), 1) << log;
    EXPECT_EQ(countOf(log, "更新信息来自 " + sim().lines()[0] + "，版本 1.0.10：更新信息签名校验失败，已忽略"), 1) << log;
}

TEST_F(UpdateBlackBox, NoHostReachableIsNoUpdate) {
    publish();
    sim().control("POST", "/faults", {{"path", "/client/latest.json"}, {"kind", "close"}});
    auto host = start();
    CallAnswer answer = host->call("CheckUpdate");
    ASSERT_TRUE(answer.resolved()) << answer.body;
    EXPECT_EQ(answer.result(), (json{{"available", false}}));
}

TEST_F(UpdateBlackBox, OnlyBadSignaturesAreReportedAndNothingIsDownloaded) {
    publish();
    for (int line = 0; line < 3; ++line) sim().control("POST", "/update/manifest", {{"line", line}, {"mode", line == 1 ? "other_key" : "missing"}});
    auto host = start();
    CallAnswer check = host->call("CheckUpdate");
    EXPECT_EQ(check.result(), (json{{"available", false}, {"error", "更新信息签名校验失败，已忽略"}}));
    CallAnswer apply = host->call("DownloadAndApplyUpdate");
    EXPECT_EQ(apply.result(), (json{{"success", false}, {"message", "更新信息签名校验失败，已忽略"}}));
    EXPECT_EQ(allDownloads(), 0);
    EXPECT_FALSE(fs::exists(box.dataDir() / "pending-update.json"));
}

TEST_F(UpdateBlackBox, DownloadPrefetchAndRestartIntoTheSetupProgram) {
    publish();
    auto host = start();
    EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", false}}));
    CallAnswer apply = host->call("DownloadAndApplyUpdate");
    ASSERT_TRUE(apply.resolved()) << apply.body;
    EXPECT_EQ(apply.result(), (json{{"success", true}, {"version", "1.0.10"}}));
    EXPECT_EQ(downloads(1), 1) << "from the manifest's own address";
    EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", true}, {"version", "1.0.10"}}));
    EXPECT_EQ(updateFiles(), std::vector<std::string>{"Corvalet-Setup-1.0.10.exe"});
    EXPECT_EQ(host->call("ShouldAutoUpdateOnLaunch", {"1.0.10"}).result(), false);

    // A second download finds the file and asks no host for it.
    EXPECT_EQ(host->call("DownloadAndApplyUpdate").result(), (json{{"success", true}, {"version", "1.0.10"}}));
    EXPECT_EQ(allDownloads(), 1);

    EXPECT_EQ(host->call("QuitForLaunchUpdate", {"1.0.9"}).error(), "没有这个版本的已下载更新");
    EXPECT_FALSE(fs::exists(record));

    CallAnswer quit = host->call("QuitForUpdate");
    ASSERT_TRUE(quit.resolved()) << quit.body;
    auto exit = host->waitForExit(20s);
    ASSERT_TRUE(exit) << "the client did not end after starting the setup program";
    EXPECT_EQ(*exit, 0);
    for (int i = 0; i < 250 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(record)) << "the setup program did not run";
    json ran = json::parse(readFile(record));
    EXPECT_EQ(ran["program"], "setup-standin");
    EXPECT_EQ(ran["args"], json(kSetupArgs));
}

TEST_F(UpdateBlackBox, MirrorsTakeOverFromFaultyHosts) {
    publish();
    // The manifest's host answers 404, the next truncates the body, a slow one still delivers.
    sim().control("POST", "/faults", {{"line", 1}, {"path", "/client/Corvalet-Setup"}, {"kind", "status"}, {"status", 404}});
    sim().control("POST", "/update/download", {{"line", 0}, {"fault", "truncate"}});
    sim().control("POST", "/faults", {{"line", 2}, {"path", "/client/Corvalet-Setup"}, {"kind", "latency"}, {"delay_ms", 300}});
    auto host = start();
    CallAnswer apply = host->call("DownloadAndApplyUpdate");
    EXPECT_EQ(apply.result(), (json{{"success", true}, {"version", "1.0.10"}})) << apply.body;
    EXPECT_EQ(downloads(0), 1);
    EXPECT_EQ(downloads(2), 1);
    EXPECT_EQ(updateFiles(), std::vector<std::string>{"Corvalet-Setup-1.0.10.exe"});
}

TEST_F(UpdateBlackBox, WrongDigestOrOversizeEverywhereLeavesNothing) {
    publish();
    for (const char* fault : {"corrupt", "oversize"}) {
        for (int line = 0; line < 3; ++line) sim().control("POST", "/update/download", {{"line", line}, {"fault", fault}});
        auto host = start();
        CallAnswer apply = host->call("DownloadAndApplyUpdate");
        ASSERT_TRUE(apply.resolved()) << apply.body;
        EXPECT_EQ(apply.result()["success"], false) << fault;
        std::string message = apply.result()["message"];
        std::string expected = std::string(fault) == "corrupt" ? "安装包校验失败（sha256 不一致），已删除，没有安装" : "安装包太大，已放弃";
        EXPECT_TRUE(message.starts_with("各条线路都没能下载安装包（")) << message;
        EXPECT_EQ(countOf(message, expected), 3) << message;
        EXPECT_TRUE(updateFiles().empty()) << fault;
        EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", false}}));
        EXPECT_EQ(host->call("QuitForUpdate").error(), "没有已下载的更新");
        EXPECT_FALSE(fs::exists(record));
    }
}

TEST_F(UpdateBlackBox, AChangedSetupFileIsNeverStarted) {
    publish();
    auto host = start();
    ASSERT_EQ(host->call("DownloadAndApplyUpdate").result()["success"], true);
    writeFile(updatesDir() / "Corvalet-Setup-1.0.10.exe", "#!/bin/sh\necho impostor > \"$CORVALET_SETUP_RECORD\"\n");
    EXPECT_EQ(host->call("QuitForUpdate").error(), "没有已下载的更新");
    EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", false}}));
    EXPECT_TRUE(host->call("GetVersion").resolved()) << "the client keeps running";
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(record));
}

// The same bytes, but no longer the plain file of this user that was downloaded: a symbolic link
// to a copy, or (as root) a file given to another user. The check at the start refuses both.
TEST_F(UpdateBlackBox, ALinkOrAnotherOwnersFileIsRefusedAndForgotten) {
    publish();
    auto host = start();
    ASSERT_EQ(host->call("DownloadAndApplyUpdate").result()["success"], true);
    const fs::path setup = updatesDir() / "Corvalet-Setup-1.0.10.exe";
    const std::string bytes = readFile(setup);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"symbolic link",
         [&] {
             writeFile(box.root() / "copy.exe", bytes);
             fs::remove(setup);
             fs::create_symlink(box.root() / "copy.exe", setup);
         }},
        {"another owner", [&] {
             if (::geteuid() == 0) ASSERT_EQ(::chown(setup.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        if (std::string(c.name) == "another owner" && ::geteuid() != 0) continue;
        if (!fs::exists(fs::symlink_status(setup))) {
            ASSERT_EQ(host->call("DownloadAndApplyUpdate").result()["success"], true) << c.name;
        }
        c.arrange();
        ASSERT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", true}, {"version", "1.0.10"}})) << c.name;
        EXPECT_EQ(host->call("QuitForUpdate").error(), "安装包校验失败（文件缺失或被改动），已删除，没有启动安装") << c.name;
        EXPECT_FALSE(fs::exists(box.dataDir() / "pending-update.json")) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(setup))) << c.name << ": the refused file is deleted";
        EXPECT_TRUE(host->call("GetVersion").resolved()) << "the client keeps running";
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(record)) << "nothing was started";
}

TEST_F(UpdateBlackBox, PendingRecordOfTheRunningVersionIsCleared) {
    // The update to 1.0.8 was installed: the record left from its download goes away.
    writeFile(box.root() / "setup", "old setup");
    writeFile(box.dataDir() / "pending-update.json",
              json{{"version", "1.0.8"}, {"path", (box.root() / "setup").string()}, {"sha256", base::sha256Hex("old setup")}}.dump());
    auto host = start();
    EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", false}}));
    EXPECT_FALSE(fs::exists(box.dataDir() / "pending-update.json"));
}

}  // namespace
}  // namespace corvalet::testing
