/*
 * Checks that writeFileAtomic swaps in the whole new content or reports an error, using real files
 * in a fresh temporary folder for each test. The tests look at the returned status, the target's
 * content and the names left beside it, where a forgotten temporary would show. Two tests replace
 * the folder flush with a lambda, so its order after the rename and its failure can be observed
 * without a disk fault. The last two cover syncFolder and readFileIfExists on present and missing
 * paths.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvalet::base {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Directory iteration has no fixed order, so the names are sorted before comparing. Dot files are
// listed too, which lets an abandoned temporary show up.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AtomicWrite, CreatesPrivateFoldersAndFile) {
    TempDir tmp;
    fs::path target = tmp / "a/b/state.json";
    ASSERT_TRUE(writeFileAtomic(target, "{}\n", {.tempPrefix = ".state-tmp-"}));
    EXPECT_EQ(testing::readFile(target), "{}\n");
#ifndef _WIN32
    // The mask drops the set-id and sticky bits, leaving 0600 for the file and 0700 for the folder
    // to compare.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(tmp / "a").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    EXPECT_EQ(namesIn(tmp / "a/b"), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ReplacesAnExistingFileWholly) {
    TempDir tmp;
    fs::path target = tmp / "f";
    // The old content is far longer than the new: overwriting in place without truncating would
    // leave 9995 trailing x characters.
    testing::writeFile(target, std::string(10000, 'x'));
    ASSERT_TRUE(writeFileAtomic(target, "short", {.sync = true}));
    EXPECT_EQ(testing::readFile(target), "short");
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporary) {
    TempDir tmp;
    // A folder in the target's place makes the rename fail after the data was written.
    fs::create_directories(tmp / "target/child");
    auto st = writeFileAtomic(tmp / "target", "data", {.tempPrefix = ".state-tmp-"});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("rename"), std::string::npos) << st.error().text();
    EXPECT_TRUE(fs::is_directory(tmp / "target/child"));
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"target"});
}

#ifndef _WIN32
TEST(AtomicWrite, UnwritableFolderIsAnError) {
    // Permission bits do not stop root, so the write would succeed and the expectation below would
    // fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir tmp;
    fs::create_directories(tmp / "ro");
    fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(writeFileAtomic(tmp / "ro/f", "x"));
}
#endif

// A durable write flushes the folder once the new file is named in it; a plain one does not.
TEST(AtomicWrite, DurableWriteFlushesTheFolderAfterTheRename) {
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync);
        TempDir tmp;
        const fs::path dir = tmp / "配置";
        const fs::path target = dir / "settings.json";
        testing::writeFile(target, "old");
        std::vector<fs::path> flushed;
        std::string seen;
        AtomicWriteOptions opts{.sync = sync};
        opts.flushFolder = [&](const fs::path& folder) -> Status {
            flushed.push_back(folder);
            // Reading the target inside the callback records what it held at the moment of the
            // flush: "old" would mean the rename had not happened yet.
            seen = testing::readFile(target);
            return {};
        };
        ASSERT_TRUE(writeFileAtomic(target, "new", opts));
        if (sync) {
            ASSERT_EQ(flushed, std::vector<fs::path>{dir});
            EXPECT_EQ(seen, "new");  // after the rename, not before
        } else {
            EXPECT_TRUE(flushed.empty());
        }
    }
}

// An error does not always mean the old content survived: a flush that fails after the rename is
// reported, but the rename is not undone.
TEST(AtomicWrite, FailedFolderFlushIsReportedWithTheNewFileInPlace) {
    TempDir tmp;
    const fs::path target = tmp / "配置" / "takeover.json";
    testing::writeFile(target, "old");
    AtomicWriteOptions opts{.sync = true};
    opts.flushFolder = [](const fs::path&) -> Status { return fail("disk gone"); };
    auto st = writeFileAtomic(target, "new", opts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "disk gone");
    EXPECT_EQ(testing::readFile(target), "new");
    EXPECT_EQ(namesIn(tmp / "配置"), std::vector<std::string>{"takeover.json"});
}

TEST(SyncFolder, FlushesARealFolderAndNamesAMissingOne) {
    TempDir tmp;
    fs::create_directories(tmp / "文件夹");
    EXPECT_TRUE(syncFolder(tmp / "文件夹"));
#ifndef _WIN32
    auto st = syncFolder(tmp / "没有");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("sync"), std::string::npos) << st.error().text();
#endif
}

TEST(ReadFileIfExists, MissingIsNotAnError) {
    TempDir tmp;
    auto r = readFileIfExists(tmp / "none");
    // There are two layers: the outer result says whether reading worked, the inner optional
    // whether there was a file.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
    // would end at "a".
    testing::writeFile(tmp / "some", std::string("a\0b", 3));
    EXPECT_EQ(readFileIfExists(tmp / "some").value().value(), std::string("a\0b", 3));
    // A missing parent folder counts as a missing file as well, not as a failed read.
    EXPECT_FALSE(readFileIfExists(tmp.path() / "none" / "deeper").value().has_value());
}

}  // namespace
}  // namespace corvalet::base
