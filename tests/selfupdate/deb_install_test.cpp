// Installing the client's Linux package through pkexec. A stand-in pkexec records its arguments
// and runs the command as the test's own user (root here), so the package tool really installs a
// small package built by the test, and dpkg then knows its version.

#include "selfupdate/deb_install.h"

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/path_text.h"
#include "selfupdate/guard.h"
#include "support/temp_dir.h"

namespace corvalet::selfupdate {
namespace {
namespace fs = std::filesystem;
using corvalet::testing::readFile;
using corvalet::testing::TempDir;
using corvalet::testing::writeFile;

// A package made for this test alone, so that the machine's own packages are never touched.
constexpr const char* kProbe = "corvalet-update-probe";

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string installedVersion() { return run(std::string("dpkg-query -W -f='${Version}' ") + kProbe + " 2>/dev/null"); }

// Builds the probe package of a version into the folder; returns its path.
fs::path buildProbe(const fs::path& folder, const std::string& version) {
    const fs::path root = folder / ("pkg-" + version);
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr/share/doc" / kProbe);
    writeFile(root / "DEBIAN/control", std::string("Package: ") + kProbe + "\nVersion: " + version +
                                           "\nArchitecture: all\nMaintainer: Corvalet tests <tests@corvalet.test>\n"
                                           "Description: probe of the client's self-update\n");
    writeFile(root / "usr/share/doc" / kProbe / "version", version + "\n");
    const fs::path deb = folder / ("更新 " + version + ".deb");
    run("dpkg-deb --root-owner-group -b '" + root.string() + "' '" + deb.string() + "' >/dev/null 2>&1");
    return deb;
}

class DebInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || run("command -v apt-get dpkg-deb").empty())
            GTEST_SKIP() << "needs root and the package tools";
        run(std::string("dpkg -r ") + kProbe + " >/dev/null 2>&1");
        fs::create_directories(bin);
        // The stand-in: records every argument on its own line, then runs them as pkexec would
        // after the password was given.
        writeFile(bin / "pkexec", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" +
                                      record.string() + "'\n" + beforeRun + "exec \"$@\"\n");
        fs::permissions(bin / "pkexec", fs::perms::owner_all);
    }
    void TearDown() override { run(std::string("dpkg -r ") + kProbe + " >/dev/null 2>&1"); }

    std::optional<Pending> pendingFor(const fs::path& deb, const std::string& version) {
        return Pending{.Version = version, .Path = base::pathToUtf8(deb), .SHA256 = base::sha256Hex(readFile(deb))};
    }
    DebInstallOptions options() { return {.pkexec = (bin / "pkexec").string()}; }

    TempDir tmp;
    fs::path bin = tmp / "假 bin";
    fs::path record = tmp / "pkexec-args";
    std::string beforeRun;
};

TEST_F(DebInstall, InstallsTheCheckedPackageThroughPkexec) {
    const fs::path deb = buildProbe(tmp.path(), "1.0.9");
    ASSERT_TRUE(fs::exists(deb));
    auto st = InstallDeb(pendingFor(deb, "1.0.9"), options());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(installedVersion(), "1.0.9");
    // pkexec was given the shell, its fixed script and only numbers: this process and the sealed copy.
    const std::string args = readFile(record);
    EXPECT_EQ(args.rfind("/bin/sh\n--\n-c\n--\n", 0), 0u) << args;
    EXPECT_NE(args.find("apt-get install -y"), std::string::npos) << args;
    EXPECT_NE(args.find("\ncorvalet-update\n--\n" + std::to_string(::getpid()) + "\n--\n"), std::string::npos) << args;
    EXPECT_EQ(args.find(deb.string()), std::string::npos) << "the file's path never reaches the root shell";
    EXPECT_TRUE(fs::exists(deb)) << "the downloaded file is kept";
}

// The file on disk is replaced by another package after the check (here: by the stand-in, just
// before it runs the install). What is installed is still the checked package.
TEST_F(DebInstall, APackageSwappedAfterTheCheckIsNotWhatGetsInstalled) {
    const fs::path other = buildProbe(tmp.path(), "6.6.6");
    const fs::path deb = buildProbe(tmp.path(), "1.0.9");
    beforeRun = "cp '" + other.string() + "' '" + deb.string() + "'\n";
    SetUp();  // the stand-in again, with the swap
    auto pending = pendingFor(deb, "1.0.9");
    auto st = InstallDeb(pending, options());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(installedVersion(), "1.0.9");
}

TEST_F(DebInstall, RefusedCancelledOrMissingPkexecKeepsTheFileAndGivesTheCommand) {
    const fs::path deb = buildProbe(tmp.path(), "1.0.9");
    const std::string manual = manualDebInstallCommand(base::pathToUtf8(deb));
    EXPECT_EQ(manual, "sudo apt-get install -y '" + deb.string() + "'");
    struct Case {
        std::function<base::Result<int>(const std::vector<std::string>&)> run;
        std::string starts;
    };
    std::vector<Case> cases = {
        {[](const auto&) -> base::Result<int> { return 126; }, "已取消管理员授权，更新没有安装。"},
        {[](const auto&) -> base::Result<int> { return 127; }, "没有获得管理员授权，更新没有安装。"},
        {[](const auto&) -> base::Result<int> { return 100; }, "安装更新失败（退出码 100）。"},
        {[](const auto&) -> base::Result<int> { return base::fail(base::Error("找不到 pkexec", kProgramNotFound)); },
         "没有找到 pkexec，无法以管理员身份安装更新。"},
        // The same text without the kind is another failure: its text is shown as it is.
        {[](const auto&) -> base::Result<int> { return base::fail("找不到 pkexec"); }, "找不到 pkexec。安装包已保存"},
    };
    for (const auto& c : cases) {
        auto st = InstallDeb(pendingFor(deb, "1.0.9"), {.run = c.run});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text().rfind(c.starts, 0), 0u) << st.error().text();
        EXPECT_NE(st.error().text().find("\n" + manual), std::string::npos) << st.error().text();
        EXPECT_TRUE(fs::exists(deb));
    }
    // The production runner with no pkexec at that path.
    auto missing = InstallDeb(pendingFor(deb, "1.0.9"), {.pkexec = (tmp / "nowhere" / "pkexec").string()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "没有找到 pkexec，无法以管理员身份安装更新。安装包已保存，请在终端里运行：\n" + manual);
    EXPECT_TRUE(fs::exists(deb));
    EXPECT_EQ(installedVersion(), "");
}

TEST_F(DebInstall, AChangedFileIsDeletedAndNothingRuns) {
    const fs::path deb = buildProbe(tmp.path(), "1.0.9");
    auto pending = pendingFor(deb, "1.0.9");
    writeFile(deb, readFile(deb) + "x");
    bool ran = false;
    auto st = InstallDeb(pending, {.run = [&](const auto&) -> base::Result<int> {
                             ran = true;
                             return 0;
                         }});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kInstallerTampered);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(deb));
}

}  // namespace
}  // namespace corvalet::selfupdate
