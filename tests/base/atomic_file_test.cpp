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
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(tmp / "a").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    EXPECT_EQ(namesIn(tmp / "a/b"), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ReplacesAnExistingFileWholly) {
    TempDir tmp;
    fs::path target = tmp / "f";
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
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir tmp;
    fs::create_directories(tmp / "ro");
    fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(writeFileAtomic(tmp / "ro/f", "x"));
}
#endif

TEST(ReadFileIfExists, MissingIsNotAnError) {
    TempDir tmp;
    auto r = readFileIfExists(tmp / "none");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    testing::writeFile(tmp / "some", std::string("a\0b", 3));
    EXPECT_EQ(readFileIfExists(tmp / "some").value().value(), std::string("a\0b", 3));
    EXPECT_FALSE(readFileIfExists(tmp.path() / "none" / "deeper").value().has_value());
}

}  // namespace
}  // namespace corvalet::base
