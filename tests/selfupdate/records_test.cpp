/*
 * Checks the two small JSON records kept in the data folder: the downloaded update waiting to be
 * installed, and the version the user chose to skip. A pending record counts only while the setup
 * file it names still has the recorded digest, so these tests change the file as well as the
 * record. Records that are broken or incomplete read as no record, not as an error.
 */
#include "selfupdate/records.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/path_text.h"
#include "support/temp_dir.h"

namespace corvalet::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class RecordsTest : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order of declaration.
    testing::TempDir tmp;
    fs::path data = tmp / "数据" / "Corvalet";  // not made yet: saving makes it
    fs::path setup = tmp / "下载" / "Corvalet-Setup-1.2.3.exe";
};

TEST_F(RecordsTest, PendingRoundTripWhileTheFileMatches) {
    writeFile(setup, "setup bytes");
    std::string digest = base::sha256Hex("setup bytes");
    ASSERT_TRUE(SavePending(data, "1.2.3", base::pathToUtf8(setup), digest));
    EXPECT_EQ(nlohmann::json::parse(readFile(pendingPath(data))),
              (nlohmann::json{{"version", "1.2.3"}, {"path", base::pathToUtf8(setup)}, {"sha256", digest}}));
    EXPECT_EQ(readFile(pendingPath(data)).find('\n'), std::string::npos);  // compact
#ifndef _WIN32
    // The mask drops the special mode bits and leaves the nine permission bits: read and write for
    // the owner here, and full access for the owner alone on the folder.
    EXPECT_EQ(fs::status(pendingPath(data)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    auto pending = LoadPending(data);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->Version, "1.2.3");
    EXPECT_EQ(pending->Path, base::pathToUtf8(setup));
    EXPECT_EQ(pending->SHA256, digest);

    // The record is untouched here, so the refusal comes from comparing the file's present bytes
    // with the recorded digest.
    writeFile(setup, "changed bytes");
    EXPECT_FALSE(LoadPending(data)) << "a changed setup file is no pending update";
    fs::remove(setup);
    EXPECT_FALSE(LoadPending(data));
    ClearPending(data);
    EXPECT_FALSE(fs::exists(pendingPath(data)));
    ClearPending(data);  // twice is fine
}

TEST_F(RecordsTest, PendingNoneForBrokenRecords) {
    writeFile(setup, "x");
    std::string digest = base::sha256Hex("x");
    // The last text has the right digest for an existing setup file and lacks only the path, so
    // the missing field alone is what makes it no record.
    for (std::string text :
         std::vector<std::string>{"", "not json", "[]", R"({"version":"1.2.3","sha256":")" + digest + R"("})"}) {
        writeFile(pendingPath(data), text);
        EXPECT_FALSE(LoadPending(data)) << text;
    }
}

TEST_F(RecordsTest, SkippedOnlyForReleaseVersions) {
    EXPECT_EQ(LoadSkipped(data), "");
    ASSERT_TRUE(SaveSkipped(data, "1.1.0"));
    EXPECT_EQ(readFile(skippedPath(data)), R"({"version":"1.1.0"})");
    EXPECT_EQ(LoadSkipped(data), "1.1.0");
    // Saving a name that is no release version succeeds, yet loading then gives an empty string,
    // and the earlier 1.1.0 is not reported any more.
    ASSERT_TRUE(SaveSkipped(data, "next"));
    EXPECT_EQ(LoadSkipped(data), "");
    writeFile(skippedPath(data), "{broken");
    EXPECT_EQ(LoadSkipped(data), "");
}

TEST_F(RecordsTest, NoTemporaryFileLeftBehind) {
    ASSERT_TRUE(SaveSkipped(data, "1.1.0"));
    // The second save replaces an existing record, so both creating and replacing are covered by
    // the listing below.
    ASSERT_TRUE(SaveSkipped(data, "1.1.1"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"update-skipped.json"});
}

}  // namespace
}  // namespace corvalet::selfupdate
