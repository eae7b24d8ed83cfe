// The hand-over to the setup program on Linux: only the bytes that were checked may run, whatever
// happens to the file on disk.

#include "selfupdate/guard.h"
#include "selfupdate/guard_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/path_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "toolrun/launch.h"

namespace corvalet::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

using GuardTest = GuardFixture;

// The program path goes through a descriptor of this process. A descriptor on the file itself
// would survive the removal but would show the rewritten bytes, so the guard has to hold a copy of
// what it checked.
TEST_F(GuardTest, HoldsTheCheckedBytesWhateverHappensToTheFile) {
    auto guard = OpenInstallerGuard(setup, digest);
    ASSERT_TRUE(guard) << guard.error().text();
    std::string program = guard->programPath();
    EXPECT_TRUE(program.starts_with("/proc/self/fd/")) << program;
    writeFile(setup, "rewritten in place after the check");
    EXPECT_EQ(readFile(program), bytes);
    fs::remove(setup);
    EXPECT_EQ(readFile(program), bytes);
    guard->Close();
    guard->Close();  // twice is harmless
    EXPECT_FALSE(guard->isOpen());
}

// Each case must give the same text and the same kind, so a caller needs a single branch for them
// all, including the missing file.
TEST_F(GuardTest, RefusesAnythingButTheDownloadedFile) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"changed bytes", [&] { writeFile(setup, "another program"); }},
        {"missing", [&] { fs::remove(setup); }},
        {"symbolic link to a matching file",
         [&] {
             // The target holds the right bytes, so the digest would match; the refusal is for the
             // link itself.
             writeFile(tmp / "elsewhere", bytes);
             fs::remove(setup);
             fs::create_symlink(tmp / "elsewhere", setup);
         }},
        {"folder",
         [&] {
             fs::remove(setup);
             fs::create_directory(setup);
         }},
        {"named pipe",
         [&] {
             fs::remove(setup);
             // A plain open of a pipe for reading blocks until a writer appears. This case
             // therefore also shows that the guard returns instead of hanging.
             ASSERT_EQ(::mkfifo(setup.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        // Clears whatever the previous case left, be it a folder, a link or a pipe. For a link it
        // removes the link and not its target.
        fs::remove_all(setup);
        writeFile(setup, bytes);
        c.arrange();
        auto guard = OpenInstallerGuard(setup, digest);
        ASSERT_FALSE(guard) << c.name;
        EXPECT_EQ(guard.error().text(), kInstallerTampered) << c.name;
        EXPECT_TRUE(guard.error().is(kInstallerTamperedKind)) << c.name << ": callers branch on the kind";
    }
}

TEST_F(GuardTest, RefusesAFileOfAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    // The bytes still match the digest, so ownership is the only thing that can cause the refusal.
    ASSERT_EQ(::chown(setup.c_str(), 65534, 65534), 0);
    auto guard = OpenInstallerGuard(setup, digest);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().text(), kInstallerTampered);
}

TEST_F(GuardTest, StartInstallerHandsTheCheckedCopyToTheStarter) {
    std::string program;
    std::vector<std::string> args;
    std::string seen;
    // Counts are compared with the value at the start, because guards kept by earlier starts in
    // the same process stay in the total.
    std::size_t held = heldGuardCount();
    auto started = StartInstaller(pending(), [&](const std::string& p, const std::vector<std::string>& a) {
        program = p;
        args = a;
        // Read inside the starter, since the path must already work at the moment a real starter
        // would launch it.
        seen = readFile(p);
        return base::Status{};
    });
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(args, (std::vector<std::string>{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                                              "/CVRELAUNCH=1"}));
    EXPECT_EQ(heldGuardCount(), held + 1);
    // The path names a descriptor, so closing the guard on return could take the program away
    // before the new process has loaded it.
    EXPECT_EQ(readFile(program), bytes) << "the guard stays open after the start";
}

TEST_F(GuardTest, StartInstallerRefusals) {
    // Shared by the three refusals below and checked once at the end: none of them may reach the
    // starter.
    int calls = 0;
    auto starter = [&](const std::string&, const std::vector<std::string>&) {
        ++calls;
        return base::Status{};
    };
    auto none = StartInstaller(std::nullopt, starter);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "没有已下载的更新");

    // The digest in pending() comes from the fixture's bytes and not from the file, so it still
    // describes the old content.
    writeFile(setup, "swapped between download and start");
    auto changed = StartInstaller(pending(), starter);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), kInstallerTampered);
    EXPECT_TRUE(changed.error().is(kInstallerTamperedKind));
    EXPECT_FALSE(fs::exists(setup)) << "a changed setup file is deleted";

    // Builds on the step before, which deleted the file; a missing file is reported like a changed
    // one.
    auto missing = StartInstaller(pending(), starter);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), kInstallerTampered);
    EXPECT_EQ(calls, 0);
}

TEST_F(GuardTest, AStarterFailureReleasesTheGuard) {
    std::size_t held = heldGuardCount();
    auto started = StartInstaller(pending(), [](const std::string&, const std::vector<std::string>&) {
        return base::Status(base::fail("启动失败"));
    });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "启动失败");
    // The guard is kept only after a successful start. A failed one passes the starter's error on
    // unchanged and leaves the count as it was.
    EXPECT_EQ(heldGuardCount(), held);
}

// The setup stand-in started for real from the sealed copy: it runs as checked even when the file
// on disk is replaced by another program right before the start.
TEST_F(GuardTest, RunsTheCheckedProgramEvenWhenThePathIsSwapped) {
    std::string standin = readFile(CORVALET_SETUP_STANDIN);
    writeFile(setup, standin);
    fs::path record = tmp / "记录.json";
    testing::ScopedEnv env;
    // Set before the start so that the new process inherits it; it tells the program where to
    // write its record.
    env.set("CORVALET_SETUP_RECORD", record);
    Pending p{"1.2.3", base::pathToUtf8(setup), base::sha256Hex(standin)};
    auto started = StartInstaller(p, [&](const std::string& program, const std::vector<std::string>& args) {
        // Someone replaces the file with a script after the check.
        fs::remove(setup);
        // The script writes to the same record, so if the path on disk were run, the record would
        // name "impostor" instead of staying absent.
        writeFile(setup, "#!/bin/sh\necho '{\"program\":\"impostor\"}' > \"$CORVALET_SETUP_RECORD\"\n");
        fs::permissions(setup, fs::perms::owner_all);
        return toolrun::StartDetached(program, args);
    });
    ASSERT_TRUE(started) << started.error().text();
    // The process is detached and gives no result back, so its record is the only sign of what
    // ran.
    auto got = recordOf(record);
    ASSERT_TRUE(got) << "the setup stand-in did not run";
    EXPECT_EQ((*got)["program"], "setup-standin");
    EXPECT_EQ((*got)["args"], nlohmann::json(installerArguments()));
}

}  // namespace
}  // namespace corvalet::selfupdate
