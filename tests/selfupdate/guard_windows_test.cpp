// The guard on Windows (under Wine): the checked file cannot be written or deleted while the
// guard holds it, a file in use is waited for a little, and anything but the downloaded file is
// refused.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/path_text.h"
#include "selfupdate/guard.h"
#include "selfupdate/guard_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "toolrun/launch.h"

namespace corvalet::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class GuardWindowsTest : public GuardFixture {
protected:
    // A share mode of 0 makes every other open of the file for reading, writing or deleting fail
    // until this handle is closed. The caller owns the handle and must close it.
    HANDLE openExclusive() const {
        return ::CreateFileW(setup.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

TEST_F(GuardWindowsTest, NobodyWritesOrDeletesTheFileWhileTheGuardHoldsIt) {
    auto guard = OpenInstallerGuard(setup, digest);
    ASSERT_TRUE(guard) << guard.error().text();
    EXPECT_EQ(guard->programPath(), base::pathToUtf8(setup));
    // The share flags permit reading, writing and deleting by others, so this open puts no limit
    // of its own on the guard's handle. Its failure shows that the guard's handle does not share
    // writing.
    HANDLE writer =
        ::CreateFileW(setup.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    // Reached only when the expectation above has failed; it keeps the handle from leaking into
    // the rest of the test.
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_FALSE(::DeleteFileW(setup.wstring().c_str()));
    // Closing twice must do no harm, and the successful delete afterwards shows that the file was
    // really released.
    guard->Close();
    guard->Close();
    EXPECT_TRUE(::DeleteFileW(setup.wstring().c_str()));
}

TEST_F(GuardWindowsTest, RefusesAnythingButTheDownloadedFile) {
    writeFile(setup, "another program");
    auto changed = OpenInstallerGuard(setup, digest);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), kInstallerTampered);

    // A missing file gets the same message as a changed one, so callers need only one text for
    // both.
    fs::remove(setup);
    auto missing = OpenInstallerGuard(setup, digest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), kInstallerTampered);

    // A directory at the setup path has no bytes to compare with the digest, and is refused with
    // that same text too.
    fs::create_directory(setup);
    auto folder = OpenInstallerGuard(setup, digest);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), kInstallerTampered);
}

TEST_F(GuardWindowsTest, AFileInUseIsWaitedForThenReported) {
    HANDLE other = openExclusive();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // The other handle stays open during the whole call, so the guard uses up its retries and
    // reports the file as busy, not as changed.
    auto busy = OpenInstallerGuard(setup, digest);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().text().starts_with("安装包正被其他程序占用，没有启动安装：")) << busy.error().text();

    // Released during the retries: the guard opens after all.
    std::thread release([other] {
        // The 300 ms must stay shorter than the guard's total waiting time; if the retries are
        // shortened below that, the second call fails as the first did.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(other);
    });
    auto later = OpenInstallerGuard(setup, digest);
    // The thread must be joined before it is destroyed, or the program terminates. For that reason
    // no assertion that could return early stands between its start and this line.
    release.join();
    EXPECT_TRUE(later) << later.error().text();
}

TEST_F(GuardWindowsTest, StartInstallerRunsTheCheckedProgram) {
    std::string standin = readFile(CORVALET_SETUP_STANDIN);
    writeFile(setup, standin);
    fs::path record = tmp / "记录.json";
    testing::ScopedEnv env;
    // Set before the start, because a child process gets its environment when it is created. The
    // record is read back from this same path.
    env.set("CORVALET_SETUP_RECORD", record);
    Pending p{"1.2.3", base::pathToUtf8(setup), base::sha256Hex(standin)};
    auto started = StartInstaller(p, [](const std::string& program, const std::vector<std::string>& args) {
        return toolrun::StartDetached(program, args);
    });
    ASSERT_TRUE(started) << started.error().text();
    auto got = recordOf(record);
    ASSERT_TRUE(got) << "the setup stand-in did not run";
    EXPECT_EQ((*got)["program"], "setup-standin");
    EXPECT_EQ((*got)["args"], nlohmann::json(installerArguments()));
    EXPECT_FALSE(::DeleteFileW(setup.wstring().c_str())) << "the guard stays for the rest of the process";
}

TEST_F(GuardWindowsTest, AChangedFileIsDeletedAndNotStarted) {
    int calls = 0;
    writeFile(setup, "changed after the download");
    // The launcher only counts its calls. A count of 0 shows that the digest is checked before
    // anything is started, and the missing file shows that a refused download is removed.
    auto started = StartInstaller(pending(), [&](const std::string&, const std::vector<std::string>&) {
        ++calls;
        return base::Status{};
    });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), kInstallerTampered);
    EXPECT_FALSE(fs::exists(setup));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace corvalet::selfupdate
