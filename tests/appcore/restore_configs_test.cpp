// The window-less restore mode over real files, with the takeover manager made as the program
// makes it (the user environment file included).
#include "appcore/restore_configs.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "appcore/core.h"
#include "core_fixture.h"
#include "support/temp_dir.h"

namespace corvalet::appcore {
namespace {
namespace fs = std::filesystem;
using corvalet::testing::readFile;
using corvalet::testing::TempDir;
using corvalet::testing::writeFile;

// Every path lies under a temporary folder that is new for each test, and the environment
// variables lead the manager there. The manager is the real one, so the tests see the same files
// and records that the program would leave.
class RestoreMode : public ::testing::Test {
protected:
    // Skipping here also keeps the test body from running, so on Windows no manager is created.
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "the program's manager writes the user's registry environment";
#endif
        fs::create_directories(tmp / "home");
        // These must be set before a manager is made. The path helpers below repeat the same
        // folders, for example CODEX_HOME plus config.toml gives codexFile(), so the two have to
        // change together.
        appcore::testsupport::setEnvVar("HOME", tmp / "home");
        appcore::testsupport::setEnvVar("XDG_CONFIG_HOME", tmp / "xdg");
        appcore::testsupport::setEnvVar("CLAUDE_CONFIG_DIR", tmp / "claude");
        appcore::testsupport::setEnvVar("CODEX_HOME", tmp / "codex");
    }

    fs::path dataDir() const { return tmp / "data"; }
    fs::path claudeFile() const { return tmp / "claude/settings.json"; }
    fs::path codexFile() const { return tmp / "codex/config.toml"; }
    fs::path envFile() const { return tmp / "xdg/environment.d/60-corvalet.conf"; }
    fs::path logFile() const { return dataDir() / "restore-configs.log"; }
    // Looks for the variable's name and not just for the file, so an environment file that remains
    // without the key counts as restored.
    bool envHasKey() const {
        return fs::exists(envFile()) && readFile(envFile()).find("CORVALET_API_KEY") != std::string::npos;
    }

    // Both tools taken over by a service key through the Core, as the running client does.
    void takeOverBoth() {
        // Manager, store and Core are local and gone when this returns. The restore that follows
        // therefore has to work from the files on disk, as a newly started program would.
        auto m = toolcfg::NewManager(dataDir());
        ASSERT_TRUE(m) << m.error().text();
        Core core;
        core.Takeover = std::shared_ptr<toolcfg::Manager>(std::move(*m));
        auto st = OpenStore(dataDir() / "state.json");
        ASSERT_TRUE(st);
        core.StateStore = *st;
        core.Lines = {{"https://l1.test", "主 API"}};
        ASSERT_TRUE(core.SwitchToKey("claude-code", "k1", "", "cv-secret1"));
        ASSERT_TRUE(core.SwitchToKey("codex", "k1", "", "cv-secret1"));
        // These checks keep the restore tests honest: if the takeover had changed nothing,
        // comparing with the originals later would prove nothing. A failed ASSERT leaves just this
        // helper, and the calling test goes on.
        ASSERT_NE(readFile(claudeFile()), claudeOriginal);
        ASSERT_NE(readFile(codexFile()), codexOriginal);
        ASSERT_TRUE(envHasKey());
    }

    TempDir tmp;
    // The uneven spacing and the missing final newline are deliberate. Parsing the file and
    // writing it again would change them, so a match proves that the saved bytes were put back.
    const std::string claudeOriginal = "{\n    \"theme\":   \"dark\" , \"env\": {\"A\": \"1\"}\n}";
    // The comment, the blank line and the nested table serve the same purpose for TOML.
    const std::string codexOriginal = "# mine\nmodel = \"gpt-5\"\n\n[profiles.x]\nmodel = \"o3\"\n";
};

TEST_F(RestoreMode, PutsBothToolsBackByteForByte) {
    writeFile(claudeFile(), claudeOriginal);
    writeFile(codexFile(), codexOriginal);
    takeOverBoth();

    std::ostringstream err;
    // Success is silent: result 0, nothing on the stream and no log file.
    EXPECT_EQ(runRestoreConfigs(dataDir(), err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(readFile(claudeFile()), claudeOriginal);
    EXPECT_EQ(readFile(codexFile()), codexOriginal);
    EXPECT_FALSE(envHasKey());
    EXPECT_FALSE(fs::exists(logFile()));
    auto st = OpenStore(dataDir() / "state.json");
    ASSERT_TRUE(st);
    (*st)->view([](const State& s) { EXPECT_TRUE(s.Current.empty()); });
    // The backups went with the records.
    for (auto& e : fs::recursive_directory_iterator(dataDir() / "backups")) EXPECT_FALSE(e.is_regular_file());
}

// An unreadable state must not stop the restore. The tools go back first-class from the takeover
// records, and the state problem is still reported with result 1.
TEST_F(RestoreMode, CorruptStateStillRestoresEverythingAndLeavesTheStateAlone) {
    writeFile(claudeFile(), claudeOriginal);
    writeFile(codexFile(), codexOriginal);
    takeOverBoth();
    // JSON cut off after the colon, so opening the state fails while the takeover records stay
    // intact.
    writeFile(dataDir() / "state.json", "{\"current\": ");

    std::ostringstream err;
    EXPECT_EQ(runRestoreConfigs(dataDir(), err), 1);
    std::string corrupt =
        "本地状态文件 " + (dataDir() / "state.json").string() + " 已损坏，请把它改名或删除后重启（原文件没有被覆盖）：";
    EXPECT_TRUE(err.str().starts_with("还原工具配置失败： " + corrupt)) << err.str();
    std::string printed = err.str();
    // One newline means that the whole report, decoder's reason included, stays on one line.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    EXPECT_EQ(readFile(claudeFile()), claudeOriginal);
    EXPECT_EQ(readFile(codexFile()), codexOriginal);
    EXPECT_FALSE(envHasKey());
    EXPECT_EQ(readFile(dataDir() / "state.json"), "{\"current\": ");

    std::string log = readFile(logFile());
    // A log line is a timestamp with seconds and either Z or a numeric offset, then the message.
    // regex_match needs the whole file to fit and [^\n]* cannot cross a line end, so this also
    // proves there is just one line. Unlike the stream, the log has no space after the message's
    // colon.
    std::regex line(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}) 还原工具配置失败：本地状态文件 [^\n]*\n)");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
#ifndef _WIN32
    // The log is readable and writable by its owner alone, mode 0600.
    EXPECT_EQ(fs::status(logFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

    // A second run appends.
    std::ostringstream again;
    EXPECT_EQ(runRestoreConfigs(dataDir(), again), 1);
    std::string twice = readFile(logFile());
    EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 2);
    EXPECT_TRUE(twice.starts_with(log));
}

// A run with nothing to do must leave no trace. The data folder is missing at first and must not
// be created; then it exists but is empty and must stay empty.
TEST_F(RestoreMode, NothingTakenOverWritesNoFile) {
    std::ostringstream err;
    EXPECT_EQ(runRestoreConfigs(dataDir(), err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(fs::exists(dataDir()));
    EXPECT_FALSE(fs::exists(claudeFile()));
    EXPECT_FALSE(fs::exists(codexFile()));

    fs::create_directories(dataDir());
    EXPECT_EQ(runRestoreConfigs(dataDir(), err), 0);
    EXPECT_TRUE(fs::is_empty(dataDir()));
}

TEST_F(RestoreMode, FailedRestoreIsReportedWithTheToolsName) {
    writeFile(claudeFile(), claudeOriginal);
    writeFile(codexFile(), codexOriginal);
    takeOverBoth();
    // Damages the takeover records instead of the state, so neither tool can be restored.
    writeFile(dataDir() / "takeover.json", "not json");

    std::ostringstream err;
    EXPECT_EQ(runRestoreConfigs(dataDir(), err), 1);
    // One failure does not end the run: both tools are tried and named in the same report,
    // claude-code first.
    EXPECT_TRUE(err.str().starts_with("还原工具配置失败： claude-code：接管记录 ")) << err.str();
    EXPECT_NE(err.str().find("codex：接管记录 "), std::string::npos) << err.str();
    EXPECT_TRUE(fs::exists(logFile()));
}

// The log is written only into a data folder that already exists. Without one, the report goes to
// the stream alone, and the result is still 1.
TEST_F(RestoreMode, ReportWithoutDataFolderWritesOnlyTheStream) {
    std::ostringstream err;
    EXPECT_EQ(reportRestoreFailure(tmp / "missing", err, base::Error("boom")), 1);
    EXPECT_EQ(err.str(), "还原工具配置失败： boom\n");
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace corvalet::appcore
