/*
 * Checks which leftovers removeStaleTemps deletes and that it returns how many. A file goes only
 * if its name begins with the temporary prefix and its last write is old enough; folders and links
 * stay. Each test builds a small tree with backdated files, runs the sweep and then looks at what
 * remains.
 */
#include "base/stale_temps.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvalet::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvalet::testing::TempDir;
using corvalet::testing::writeFile;

// The time is set after writing, since writing would bring it back to now. It is taken from the
// file clock, which last_write_time expects.
void writeAged(const fs::path& path, std::chrono::seconds age) {
    writeFile(path, "partial");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(StaleTemps, RemovesOnlyOldTemporaryFilesOfTheClient) {
    TempDir tmp;
    const fs::path dir = tmp.path() / fs::path(u8"配置 目录");
    writeAged(dir / ".corvalet-tmp-0a1b2c3d", 1h);
    // At 11 minutes this file is already stale, while the 10-second one below is not, so the age
    // limit lies between them.
    writeAged(dir / fs::path(u8".corvalet-tmp-设置"), 11min);
    writeAged(dir / ".corvalet-tmp-fresh", 10s);  // another process may be writing it now
    writeAged(dir / "settings.json", 1h);
    // The name must start with the whole prefix: lacking the dot, or having the prefix further in,
    // keeps a file however old it is.
    writeAged(dir / "corvalet-tmp-no-dot", 1h);
    writeAged(dir / fs::path(u8"笔记.corvalet-tmp-x"), 1h);
    fs::create_directories(dir / ".corvalet-tmp-folder");

    EXPECT_EQ(removeStaleTemps(dir), 2u);

    EXPECT_FALSE(fs::exists(dir / ".corvalet-tmp-0a1b2c3d"));
    EXPECT_FALSE(fs::exists(dir / fs::path(u8".corvalet-tmp-设置")));
    for (const char8_t* kept : {u8".corvalet-tmp-fresh", u8"settings.json", u8"corvalet-tmp-no-dot",
                                u8"笔记.corvalet-tmp-x", u8".corvalet-tmp-folder"}) {
        // The cast is for the failure message, as char8_t text cannot be streamed directly.
        EXPECT_TRUE(fs::exists(dir / fs::path(kept))) << reinterpret_cast<const char*>(kept);
    }
}

TEST(StaleTemps, GoesIntoSubfoldersOnlyWhenAsked) {
    TempDir tmp;
    const fs::path nested = tmp / "backups" / "claude-code" / ".corvalet-tmp-9";
    writeAged(nested, 1h);
    EXPECT_EQ(removeStaleTemps(tmp.path()), 0u);
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_EQ(removeStaleTemps(tmp.path(), {.recursive = true}), 1u);
    EXPECT_FALSE(fs::exists(nested));
}

TEST(StaleTemps, NeitherFollowsNorRemovesLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#endif
    TempDir tmp;
    const fs::path outside = tmp / "outside";
    writeAged(outside / ".corvalet-tmp-theirs", 1h);
    // Also brings the folder "mine" into being, which the links below need.
    writeAged(tmp / "mine" / "keep.txt", 1h);
    fs::create_directory_symlink(outside, tmp / "mine" / "linked-folder");
    fs::create_symlink(outside / ".corvalet-tmp-theirs", tmp / "mine" / ".corvalet-tmp-link");

    // The sweep enters neither the linked folder, which would reach the old file outside, nor
    // deletes the link whose own name matches.
    EXPECT_EQ(removeStaleTemps(tmp / "mine", {.recursive = true}), 0u);
    EXPECT_TRUE(fs::exists(outside / ".corvalet-tmp-theirs"));
    EXPECT_TRUE(fs::is_symlink(tmp / "mine" / ".corvalet-tmp-link"));
}

TEST(StaleTemps, AMissingFolderIsNothingToDo) {
    TempDir tmp;
    EXPECT_EQ(removeStaleTemps(tmp / "absent", {.recursive = true}), 0u);
}

}  // namespace
}  // namespace corvalet::base
