// Self-update seen from outside: corvalet-devhost against corvalet-sim, which publishes a signed
// update (the setup stand-in for Windows, a package for Linux). The devhost trusts only the sim's
// key of this run. On Linux the client reads the Linux manifest only; run from the package's
// folder (a copy of the devhost there, named by --package-dir) it installs the package through a
// stand-in pkexec that records its arguments and runs the root script with a stand-in apt-get,
// which records what it was given; the package's new "corvalet" records its start.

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

const std::string kPackageBytes = "corvalet 1.0.10 package for this test";

// Arguments separated by NUL bytes, as the stand-ins write them.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

class UpdateBlackBox : public SimSuite {
protected:
    Sandbox box;
    fs::path packageDir = box.root() / "usr" / "lib" / "corvalet";
    fs::path bin = box.root() / "系统工具";
    fs::path records = box.root() / "记录";

    void SetUp() override {
        SimSuite::SetUp();
        sim().control("DELETE", "/update");
        sim().control("POST", "/counters/reset");
        fs::create_directories(bin);
        fs::create_directories(records);
        // pkexec: records its arguments; answers with the code in "pkexec-exit" when there is one,
        // else runs them (we are the administrator here).
        writeScript(bin / "pkexec",
                    "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$R/pkexec\"\n"
                    "if [ -f \"$R/pkexec-exit\" ]; then exit \"$(cat \"$R/pkexec-exit\")\"; fi\nexec \"$@\"\n");
        // apt-get: records its arguments and the digest of the file it was given.
        writeScript(bin / "apt-get",
                    "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$R/apt-get\"\n"
                    "sha256sum \"$3\" | cut -d' ' -f1 > \"$R/apt-get.sha256\"\n");
        for (const char* tool : {"sh", "cat", "mktemp", "rm", "sha256sum", "cut", "sleep", "grep"}) {
            std::error_code ec;
            for (const char* dir : {"/usr/bin/", "/bin/"})
                if (fs::exists(std::string(dir) + tool)) {
                    fs::create_symlink(std::string(dir) + tool, bin / tool, ec);
                    break;
                }
        }
    }
    void TearDown() override {
        sim().control("DELETE", "/update");
        SimSuite::TearDown();
    }

    static void writeScript(const fs::path& path, const std::string& text) {
        writeFile(path, text);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    // Publishes version 1.0.10 (the client is 1.0.8); its download address names API host 1
    // (line 2), the first host of the update order.
    json publish(const std::string& version = "1.0.10") {
        return sim().control("POST", "/update/release",
                             {{"version", version},
                              {"file", CORVALET_SETUP_STANDIN},
                              {"deb_body", kPackageBytes},
                              {"notes", "- 修复 A\n- 新增 B"},
                              {"url_line", 1}});
    }

    // The devhost; "packaged": a copy of it in the package's folder, which it is told is the
    // installed package's, with the package's new client beside it.
    std::unique_ptr<DevhostProcess> start(bool packaged = true, bool withPkexec = true) {
        auto options = box.devhost(sim());
        options.args.push_back("--update-pubkey");
        options.args.push_back(sim().firstLine()["update_pubkey"]);
        options.env["R"] = records.string();
        options.env["PATH"] = bin.string();
        if (!withPkexec) fs::remove(bin / "pkexec");
        if (packaged) {
            fs::create_directories(packageDir);
            if (!fs::exists(packageDir / "corvalet-devhost"))
                fs::copy_file(devhostBinary(), packageDir / "corvalet-devhost");
            // The new client: records whether the old one was still there when it started.
            writeScript(
                packageDir / "corvalet",
                "#!/bin/sh\nold=$(cat \"$R/old-pid\")\n"
                "if [ -d \"/proc/$old\" ] && ! grep -q ') Z ' \"/proc/$old/stat\"; then s=running; else s=ended; fi\n"
                "echo \"$s\" > \"$R/relaunched\"\n");
            options.args.push_back("--package-dir");
            options.args.push_back(packageDir.string());
            options.program = (packageDir / "corvalet-devhost").string();
        }
        auto host = std::make_unique<DevhostProcess>(options);
        writeFile(records / "old-pid", std::to_string(host->pid()));
        return host;
    }

    int downloads(int line) const { return sim().count(line, "GET /client/{file}"); }
    int allDownloads() const { return downloads(0) + downloads(1) + downloads(2); }
    fs::path updatesDir() const { return box.dataDir() / "updates"; }
    fs::path packageFile() const { return updatesDir() / "Corvalet-1.0.10.deb"; }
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
    std::string manualCommand() const { return "sudo apt-get install -y '" + packageFile().string() + "'"; }
};

TEST_F(UpdateBlackBox, FirstHostDownSecondBadSignatureThirdDecides) {
    json release = publish();
    // The update order is line 2, line 1, line 3.
    sim().control("POST", "/faults", {{"line", 1}, {"path", "/client/linux/latest.json"}, {"kind", "reset"}});
    sim().control("POST", "/update/manifest", {{"line", 0}, {"mode", "bad_signature"}});
    auto host = start();
    CallAnswer answer = host->call("CheckUpdate");
    ASSERT_TRUE(answer.resolved()) << answer.body;
    EXPECT_EQ(
        answer.result(),
        (json{
            {"available", true}, {"version", "1.0.10"}, {"changelog", "- 修复 A\n- 新增 B"}, {"install", "package"}}));
    std::string log = host->stderrText();
    EXPECT_EQ(countOf(log, "更新信息来自 "), 1) << log;
    EXPECT_EQ(countOf(log, "更新信息来自 " + sim().lines()[0] + "，版本 1.0.10：更新信息签名校验失败，已忽略"), 1)
        << log;
    EXPECT_EQ(sim().count(0, "GET /client/latest.json") + sim().count(1, "GET /client/latest.json") +
                  sim().count(2, "GET /client/latest.json"),
              0)
        << "the Windows manifest is not read";
}

TEST_F(UpdateBlackBox, NoHostReachableIsNoUpdate) {
    publish();
    sim().control("POST", "/faults", {{"path", "/client/linux/latest.json"}, {"kind", "close"}});
    auto host = start(false);
    CallAnswer answer = host->call("CheckUpdate");
    ASSERT_TRUE(answer.resolved()) << answer.body;
    EXPECT_EQ(answer.result(), (json{{"available", false}}));
}

TEST_F(UpdateBlackBox, OnlyBadSignaturesAreReportedAndNothingIsDownloaded) {
    publish();
    for (int line = 0; line < 3; ++line)
        sim().control("POST", "/update/manifest", {{"line", line}, {"mode", line == 1 ? "other_key" : "missing"}});
    auto host = start();
    CallAnswer check = host->call("CheckUpdate");
    EXPECT_EQ(check.result(), (json{{"available", false}, {"error", "更新信息签名校验失败，已忽略"}}));
    CallAnswer apply = host->call("DownloadAndApplyUpdate");
    EXPECT_EQ(apply.result(), (json{{"success", false}, {"message", "更新信息签名校验失败，已忽略"}}));
    EXPECT_EQ(allDownloads(), 0);
    EXPECT_FALSE(fs::exists(box.dataDir() / "pending-update.json"));
}

// Every host serves the Windows manifest, validly signed, on the Linux path: the Linux client
// sees no update and fetches no setup program.
TEST_F(UpdateBlackBox, AWindowsManifestIsNeverDownloaded) {
    publish();
    for (int line = 0; line < 3; ++line)
        sim().control("POST", "/update/manifest", {{"line", line}, {"mode", "windows"}});
    auto host = start();
    EXPECT_EQ(host->call("CheckUpdate").result(), (json{{"available", false}}));
    EXPECT_EQ(host->call("DownloadAndApplyUpdate").result(), (json{{"success", false}, {"message", "没有可用的更新"}}));
    EXPECT_EQ(host->call("QuitForUpdate").error(), "没有已下载的更新");
    EXPECT_EQ(allDownloads(), 0);
    EXPECT_TRUE(updateFiles().empty());
    EXPECT_FALSE(fs::exists(records / "pkexec"));
}

TEST_F(UpdateBlackBox, DownloadPrefetchInstallAndRestartIntoTheNewVersion) {
    publish();
    auto host = start();
    EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", false}}));
    CallAnswer apply = host->call("DownloadAndApplyUpdate");
    ASSERT_TRUE(apply.resolved()) << apply.body;
    EXPECT_EQ(apply.result(), (json{{"success", true}, {"version", "1.0.10"}}));
    EXPECT_EQ(downloads(1), 1) << "from the manifest's own address";
    EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", true}, {"version", "1.0.10"}}));
    EXPECT_EQ(updateFiles(), std::vector<std::string>{"Corvalet-1.0.10.deb"});
    EXPECT_EQ(readFile(packageFile()), kPackageBytes);
    EXPECT_EQ(host->call("ShouldAutoUpdateOnLaunch", {"1.0.10"}).result(), false);

    // A second download finds the file and asks no host for it.
    EXPECT_EQ(host->call("DownloadAndApplyUpdate").result(), (json{{"success", true}, {"version", "1.0.10"}}));
    EXPECT_EQ(allDownloads(), 1);

    EXPECT_EQ(host->call("QuitForLaunchUpdate", {"1.0.9"}).error(), "没有这个版本的已下载更新");
    EXPECT_FALSE(fs::exists(records / "pkexec"));

    const pid_t pid = host->pid();
    CallAnswer quit = host->call("QuitForUpdate");
    ASSERT_TRUE(quit.resolved()) << quit.body;
    auto exit = host->waitForExit(20s);
    ASSERT_TRUE(exit) << "the client did not end after the install";
    EXPECT_EQ(*exit, 0);

    // pkexec ran the fixed script with this process's id and the sealed copy's descriptor.
    auto pkexec = splitNul(readFile(records / "pkexec"));
    ASSERT_EQ(pkexec.size(), 6u);
    EXPECT_EQ(pkexec[0], "/bin/sh");
    EXPECT_EQ(pkexec[1], "-c");
    EXPECT_EQ(pkexec[3], "corvalet-update");
    EXPECT_EQ(pkexec[4], std::to_string(pid));
    // The package tool got a copy of exactly the verified bytes, in a folder only root can write.
    auto apt = splitNul(readFile(records / "apt-get"));
    ASSERT_EQ(apt.size(), 3u);
    EXPECT_EQ(apt[0], "install");
    EXPECT_EQ(apt[1], "-y");
    EXPECT_TRUE(apt[2].ends_with("/corvalet-update.deb")) << apt[2];
    EXPECT_NE(apt[2], packageFile().string());
    EXPECT_EQ(readFile(records / "apt-get.sha256"), base::sha256Hex(kPackageBytes) + "\n");
    // The new client started once the old one had ended.
    for (int i = 0; i < 250 && !fs::exists(records / "relaunched"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(records / "relaunched")) << "the new client was not started";
    EXPECT_EQ(readFile(records / "relaunched"), "ended\n");
}

// Cancelled (126) or refused (127) authorisation, a failed install, or no pkexec at all: the
// exact command to run by hand, the client keeps running, the package stays for the next try.
TEST_F(UpdateBlackBox, InstallCancelledRefusedFailedOrWithoutPkexec) {
    publish();
    struct Case {
        std::string pkexecExit;  // "missing": no pkexec on the PATH
        std::string message;
        bool aptRan;
    } cases[] = {
        {"126", "已取消管理员授权，更新没有安装。安装包已保存，也可以在终端里运行：\n", false},
        {"127", "没有获得管理员授权，更新没有安装。安装包已保存，可以在终端里运行：\n", false},
        {"1", "安装更新失败（退出码 1）。安装包已保存，可以在终端里运行：\n", false},
        {"missing", "没有找到 pkexec，无法以管理员身份安装更新。安装包已保存，请在终端里运行：\n", false},
    };
    for (const auto& c : cases) {
        fs::remove(records / "pkexec");
        fs::remove(records / "apt-get");
        writeFile(records / "pkexec-exit", c.pkexecExit);
        auto host = start(true, c.pkexecExit != "missing");
        ASSERT_EQ(host->call("DownloadAndApplyUpdate").result()["success"], true) << c.pkexecExit;
        EXPECT_EQ(host->call("QuitForUpdate").error(), c.message + manualCommand()) << c.pkexecExit;
        EXPECT_EQ(fs::exists(records / "pkexec"), c.pkexecExit != "missing") << c.pkexecExit;
        EXPECT_EQ(fs::exists(records / "apt-get"), c.aptRan) << c.pkexecExit;
        EXPECT_TRUE(host->call("GetVersion").resolved()) << c.pkexecExit << ": the client keeps running";
        EXPECT_EQ(readFile(packageFile()), kPackageBytes) << c.pkexecExit << ": the package is kept";
        EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", true}, {"version", "1.0.10"}}))
            << c.pkexecExit;
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(records / "relaunched"));
}

// A client run from anywhere but the package's folder (a build in a source tree) downloads
// nothing: the page learns where the package lies.
TEST_F(UpdateBlackBox, NotFromThePackageOnlyTellsWhereToGetIt) {
    json release = publish();
    auto host = start(false);
    EXPECT_EQ(host->call("CheckUpdate").result(), (json{{"available", true},
                                                        {"version", "1.0.10"},
                                                        {"changelog", "- 修复 A\n- 新增 B"},
                                                        {"install", "manual"},
                                                        {"download_url", release["deb_url"]}}));
    std::string url = release["deb_url"];
    EXPECT_TRUE(url.ends_with("/client/Corvalet-1.0.10.deb")) << url;
    EXPECT_EQ(host->call("DownloadAndApplyUpdate").result(),
              (json{{"success", false},
                    {"message", "这个客户端不是从安装包运行的，不能自动更新。新版本 1.0.10 的安装包：" + url}}));
    EXPECT_EQ(host->call("QuitForUpdate").error(), "没有已下载的更新");
    EXPECT_EQ(allDownloads(), 0);
    EXPECT_FALSE(fs::exists(records / "pkexec"));
}

TEST_F(UpdateBlackBox, MirrorsTakeOverFromFaultyHosts) {
    publish();
    // The manifest's host answers 404, the next truncates the body, a slow one still delivers.
    sim().control("POST", "/faults",
                  {{"line", 1}, {"path", "/client/Corvalet-1"}, {"kind", "status"}, {"status", 404}});
    sim().control("POST", "/update/download", {{"line", 0}, {"fault", "truncate"}});
    sim().control("POST", "/faults",
                  {{"line", 2}, {"path", "/client/Corvalet-1"}, {"kind", "latency"}, {"delay_ms", 300}});
    auto host = start();
    CallAnswer apply = host->call("DownloadAndApplyUpdate");
    EXPECT_EQ(apply.result(), (json{{"success", true}, {"version", "1.0.10"}})) << apply.body;
    EXPECT_EQ(downloads(0), 1);
    EXPECT_EQ(downloads(2), 1);
    EXPECT_EQ(updateFiles(), std::vector<std::string>{"Corvalet-1.0.10.deb"});
}

TEST_F(UpdateBlackBox, WrongDigestOrOversizeEverywhereLeavesNothing) {
    publish();
    for (const char* fault : {"corrupt", "oversize"}) {
        for (int line = 0; line < 3; ++line)
            sim().control("POST", "/update/download", {{"line", line}, {"fault", fault}});
        auto host = start();
        CallAnswer apply = host->call("DownloadAndApplyUpdate");
        ASSERT_TRUE(apply.resolved()) << apply.body;
        EXPECT_EQ(apply.result()["success"], false) << fault;
        std::string message = apply.result()["message"];
        std::string expected = std::string(fault) == "corrupt" ? "安装包校验失败（sha256 不一致），已删除，没有安装"
                                                               : "安装包太大，已放弃";
        EXPECT_TRUE(message.starts_with("各条线路都没能下载安装包（")) << message;
        EXPECT_EQ(countOf(message, expected), 3) << message;
        EXPECT_TRUE(updateFiles().empty()) << fault;
        EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", false}}));
        EXPECT_EQ(host->call("QuitForUpdate").error(), "没有已下载的更新");
        EXPECT_FALSE(fs::exists(records / "pkexec"));
    }
}

TEST_F(UpdateBlackBox, AChangedPackageIsNeverInstalled) {
    publish();
    auto host = start();
    ASSERT_EQ(host->call("DownloadAndApplyUpdate").result()["success"], true);
    writeFile(packageFile(), "impostor package");
    EXPECT_EQ(host->call("QuitForUpdate").error(), "没有已下载的更新");
    EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", false}}));
    EXPECT_TRUE(host->call("GetVersion").resolved()) << "the client keeps running";
    EXPECT_FALSE(fs::exists(records / "pkexec"));
}

// The same bytes, but no longer the plain file of this user that was downloaded: a symbolic link
// to a copy, or (as root) a file given to another user. The check before the install refuses both.
TEST_F(UpdateBlackBox, ALinkOrAnotherOwnersFileIsRefusedAndForgotten) {
    publish();
    auto host = start();
    ASSERT_EQ(host->call("DownloadAndApplyUpdate").result()["success"], true);
    const fs::path deb = packageFile();
    const std::string bytes = readFile(deb);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"symbolic link",
         [&] {
             writeFile(box.root() / "copy.deb", bytes);
             fs::remove(deb);
             fs::create_symlink(box.root() / "copy.deb", deb);
         }},
        {"another owner",
         [&] {
             if (::geteuid() == 0) ASSERT_EQ(::chown(deb.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        if (std::string(c.name) == "another owner" && ::geteuid() != 0) continue;
        if (!fs::exists(fs::symlink_status(deb))) {
            ASSERT_EQ(host->call("DownloadAndApplyUpdate").result()["success"], true) << c.name;
        }
        c.arrange();
        ASSERT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", true}, {"version", "1.0.10"}})) << c.name;
        EXPECT_EQ(host->call("QuitForUpdate").error(), "安装包校验失败（文件缺失或被改动），已删除，没有启动安装")
            << c.name;
        EXPECT_FALSE(fs::exists(box.dataDir() / "pending-update.json")) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(deb))) << c.name << ": the refused file is deleted";
        EXPECT_TRUE(host->call("GetVersion").resolved()) << "the client keeps running";
    }
    EXPECT_FALSE(fs::exists(records / "pkexec")) << "nothing was installed";
}

TEST_F(UpdateBlackBox, PendingRecordOfTheRunningVersionIsCleared) {
    // The update to 1.0.8 was installed: the record left from its download goes away.
    writeFile(box.root() / "corvalet.deb", "old package");
    writeFile(box.dataDir() / "pending-update.json", json{{"version", "1.0.8"},
                                                          {"path", (box.root() / "corvalet.deb").string()},
                                                          {"sha256", base::sha256Hex("old package")}}
                                                         .dump());
    auto host = start(false);
    EXPECT_EQ(host->call("PrefetchUpdate").result(), (json{{"ready", false}}));
    EXPECT_FALSE(fs::exists(box.dataDir() / "pending-update.json"));
}

}  // namespace
}  // namespace corvalet::testing
