/*
 * Exercises the store that keeps the client's choices in one JSON file. OpenStore reads the file
 * or starts empty, view lends the live state for reading, and update runs a changer on a copy,
 * writes the result and only then makes it live. The tests break this chain at each step, in the
 * decoder, the changer, the folder creation and the rename, and check that file and live state
 * keep their old content. They also fix the exact bytes written, the private permissions and the
 * rule that no temporary file stays behind.
 */
#include "appcore/state.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvalet::appcore {
namespace {
namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Sorted because a directory iterator gives no fixed order. Comparing the full list of names is
// how the tests notice a leftover temporary file.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Copies the state out of the view callback, so a test can inspect it after the view has ended.
State liveState(Store& st) {
    State out;
    st.view([&](const State& s) { out = s; });
    return out;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On failure
// the result is null, so callers must check it before use.
std::shared_ptr<Store> mustOpen(const fs::path& path) {
    auto st = OpenStore(path);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return st ? *st : nullptr;
}

TEST(StateStore, MissingFileGivesEmptyStateAndNoFileUntilFirstChange) {
    TempDir tmp;
    fs::path path = tmp / "data/state.json";
    auto st = mustOpen(path);
    ASSERT_TRUE(st);
    State s = liveState(*st);
    // Version 0 marks a state that was never written; the first update below turns it into 1, in
    // the file and in memory.
    EXPECT_EQ(s.Version, 0);
    EXPECT_TRUE(s.Current.empty());
    EXPECT_FALSE(s.Custom.has_value());
    // Reading alone must not create the file or its folder.
    st->view([](const State&) {});
    EXPECT_FALSE(fs::exists(tmp / "data"));

    ASSERT_TRUE(st->update([](State& s) {
        s.Current["codex"] = "official";
        return base::Status{};
    }));
    // Compares the whole text: two-space indentation, a final newline, and "version", "current"
    // and "custom" present even when there is little to say. An unset Custom is written as null,
    // while the other unset members are left out.
    EXPECT_EQ(readFile(path),
              "{\n"
              "  \"version\": 1,\n"
              "  \"current\": {\n"
              "    \"codex\": \"official\"\n"
              "  },\n"
              "  \"custom\": null\n"
              "}\n");
#ifndef _WIN32
    // The file is 0600 and the folder made for it is 0700, since the stored configurations can
    // hold credentials.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(tmp / "data").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    EXPECT_EQ(liveState(*st).Version, 1);
    EXPECT_EQ(namesIn(tmp / "data"), std::vector<std::string>{"state.json"});
}

TEST(StateStore, WritesEveryMemberInTableOrderWithSortedTables) {
    TempDir tmp;
    fs::path path = tmp / "state.json";
    auto st = mustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->update([](State& s) {
        // The tables are filled in reverse order on purpose: "codex" goes in before "claude-code",
        // and the file must list them the other way round.
        s.Current["codex"] = "key:k2";
        s.Current["claude-code"] = "custom:00112233aabbccdd";
        s.Custom = std::vector<CustomProfile>{
            {.ID = "custom:00112233aabbccdd",
             .App = "claude-code",
             .Name = "公司网关",
             .BaseURL = "",
             .Files = {{"~/.claude/settings.json", "{\"env\": {}}\n"}}},
            {.ID = "custom:ffffffffffffffff",
             .App = "codex",
             .Name = "b",
             .BaseURL = "https://x.example",
             .Files = {{"~/.codex/config.toml", "model = \"m\"\n"}}},
        };
        s.PinnedEndpoint = "https://p";
        s.ActiveEndpoint = "https://a";
        s.PrevEndpoint = "https://b";
        s.WorkingDirs = {{"codex", "/w/c"}, {"claude-code", "/w/a"}};
        s.SkipLaunchHint = true;
        s.ReadAnnouncements = {3, 7};
        return base::Status{};
    }));
    EXPECT_EQ(readFile(path), R"({
  "version": 1,
  "current": {
    "claude-code": "custom:00112233aabbccdd",
    "codex": "key:k2"
  },
  "custom": [
    {
      "id": "custom:00112233aabbccdd",
      "app": "claude-code",
      "name": "公司网关",
      "files": {
        "~/.claude/settings.json": "{\"env\": {}}\n"
      }
    },
    {
      "id": "custom:ffffffffffffffff",
      "app": "codex",
      "name": "b",
      "base_url": "https://x.example",
      "files": {
        "~/.codex/config.toml": "model = \"m\"\n"
      }
    }
  ],
  "pinned_endpoint": "https://p",
  "active_endpoint": "https://a",
  "prev_endpoint": "https://b",
  "working_dirs": {
    "claude-code": "/w/a",
    "codex": "/w/c"
  },
  "skip_launch_hint": true,
  "read_announcements": [
    3,
    7
  ]
}
)");
    // The same bytes read back give the same state.
    auto again = mustOpen(path);
    ASSERT_TRUE(again);
    // Also covers the left-out members: they must read back as the same empty values they had
    // before.
    EXPECT_EQ(liveState(*again), liveState(*st));
}

// Custom tells "never set" from "set but empty": the first is written as null, the second as [].
// Removing the last entry must not turn the list back into null.
TEST(StateStore, EmptyCustomListStaysAnEmptyListNotNull) {
    TempDir tmp;
    fs::path path = tmp / "state.json";
    writeFile(path, R"({"version":1,"current":{},"custom":[{"id":"custom:1","app":"codex","name":"n","files":{}}]})");
    auto st = mustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->update([](State& s) {
        s.Custom->clear();
        return base::Status{};
    }));
    EXPECT_NE(readFile(path).find("\"custom\": []\n"), std::string::npos) << readFile(path);
}

TEST(StateStore, NullOrMissingCurrentOpensAsEmptyTable) {
    // Three ways to have no table: an explicit null, a missing member, and a whole document that
    // is just null. None of them counts as corruption.
    for (std::string body : {R"({"current": null})", R"({"version": 1})", "null"}) {
        TempDir tmp;
        writeFile(tmp / "state.json", body);
        auto st = mustOpen(tmp / "state.json");
        ASSERT_TRUE(st) << body;
        EXPECT_TRUE(liveState(*st).Current.empty()) << body;
        // The changer edits nothing, yet a successful update still writes the file, now with an
        // empty object for "current".
        ASSERT_TRUE(st->update([](State&) { return base::Status{}; }));
        EXPECT_NE(readFile(tmp / "state.json").find("\"current\": {}"), std::string::npos) << body;
    }
}

TEST(StateStore, UnknownMembersAreReadPastAndDroppedOnNextWrite) {
    TempDir tmp;
    fs::path path = tmp / "state.json";
    writeFile(path, R"({"version": 7, "future": {"x": [1, 2]}, "current": {"codex": "official"},
        "custom": [{"id": "custom:a", "app": "codex", "name": "n", "extra": true, "files": {}}]})");
    auto st = mustOpen(path);
    ASSERT_TRUE(st);
    State s = liveState(*st);
    // The version is taken as it stands and a higher number is not refused, but the next write
    // sets it to 1.
    EXPECT_EQ(s.Version, 7);
    EXPECT_EQ(s.Current.at("codex"), "official");
    ASSERT_TRUE(s.Custom && s.Custom->size() == 1);
    ASSERT_TRUE(st->update([](State& s) {
        s.SkipLaunchHint = true;
        return base::Status{};
    }));
    // Members the store does not know are not carried along, neither at the top level nor inside a
    // custom entry. The first write after opening such a file loses them.
    std::string text = readFile(path);
    EXPECT_EQ(text.find("future"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"version\": 1,"), std::string::npos);
    EXPECT_NE(text.find("\"skip_launch_hint\": true"), std::string::npos);
}

// Opening must fail rather than fall back to an empty state, because the next update would then
// overwrite the user's data. The rows cover broken JSON, a wrong top-level type and wrong types in
// single members.
TEST(StateStore, CorruptFilesFailWithTheMessageAndAreLeftAlone) {
    const std::string cases[] = {
        "",                                      // empty file
        "{",                                     // not JSON
        "[]",                                    // not an object
        R"({"current": "claude-code"})",         // wrong type
        R"({"version": "1"})",                   // wrong type
        R"({"version": 1.5})",                   // not an integer
        R"({"custom": {"id": "x"}})",            // list expected
        R"({"custom": [{"files": {"a": 1}}]})",  // nested wrong type
        R"({"skip_launch_hint": "yes"})",
        R"({"read_announcements": ["1"]})",
        R"({"working_dirs": []})",
    };
    for (const auto& body : cases) {
        TempDir tmp;
        fs::path path = tmp / "state.json";
        writeFile(path, body);
        auto st = OpenStore(path);
        ASSERT_FALSE(st) << body;
        std::string prefix = "本地状态文件 " + path.string() + " 已损坏，请把它改名或删除后重启（原文件没有被覆盖）：";
        EXPECT_TRUE(st.error().text().starts_with(prefix)) << st.error().text();
        // The text must be longer than the fixed prefix, so some reason follows it.
        EXPECT_GT(st.error().text().size(), prefix.size()) << "the decoder's reason is missing for " << body;
        EXPECT_EQ(readFile(path), body);
        // The failed open leaves no copy or renamed file beside the original.
        EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"state.json"});
    }
}

TEST(StateStore, CorruptionMessageDoesNotQuoteTheFilesText) {
    TempDir tmp;
    fs::path path = tmp / "state.json";
    // Cut off inside a custom configuration that holds a credential.
    writeFile(path, R"({"custom": [{"files": {"~/.codex/config.toml": "token = \"sk-verysecret)");
    auto st = OpenStore(path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().find("verysecret"), std::string::npos) << st.error().text();
    EXPECT_NE(st.error().text().find("line 1"), std::string::npos) << st.error().text();
}

TEST(StateStore, UnreadableFileFailsWithTheSystemErrorNotTheCorruptionMessage) {
    TempDir tmp;
    // A folder where the file should be cannot be read as a file.
    fs::create_directories(tmp / "state.json");
    auto st = OpenStore(tmp / "state.json");
    ASSERT_FALSE(st);
    // The corruption message tells the user to rename or delete the file, which would be wrong
    // advice when the file merely could not be read.
    EXPECT_EQ(st.error().text().find("已损坏"), std::string::npos) << st.error().text();
}

TEST(StateStore, FailingChangerLeavesFileAndLiveStateUnchanged) {
    TempDir tmp;
    fs::path path = tmp / "state.json";
    auto st = mustOpen(path);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->update([](State& s) {
        s.Current["codex"] = "official";
        return base::Status{};
    }));
    std::string before = readFile(path);
    State live = liveState(*st);

    // Changes two members before failing, so a store that let the changer edit the live state
    // would be caught by the comparison below.
    auto res = st->update([](State& s) -> base::Status {
        s.Current["codex"] = "key:changed";
        s.SkipLaunchHint = true;
        return base::fail("changer said no");
    });
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "changer said no");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(liveState(*st), live);
}

TEST(StateStore, FailedRenameKeepsOldTargetLiveStateAndLeavesNoTemporary) {
    TempDir tmp;
    fs::path path = tmp / "state.json";
    auto st = mustOpen(path);
    ASSERT_TRUE(st);
    // A non-empty folder in the target's place makes the rename fail after the data was written.
    writeFile(path / "keep", "old");
    auto res = st->update([](State& s) {
        s.Current["codex"] = "official";
        return base::Status{};
    });
    ASSERT_FALSE(res);
    EXPECT_EQ(readFile(path / "keep"), "old");
    // The live state is replaced only after the file is in place, so a failed rename leaves memory
    // as empty as it was.
    EXPECT_TRUE(liveState(*st).Current.empty());
    // The single name left is the blocking folder itself; the temporary file has been cleaned up.
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(StateStore, FailedFolderCreationChangesNothing) {
    TempDir tmp;
    // Opening succeeds because a missing file is no error and the folder is not made until the
    // first write.
    auto st = mustOpen(tmp / "blocker/state.json");
    ASSERT_TRUE(st);
    // The folder cannot be made once a file has taken its name.
    writeFile(tmp / "blocker", "a file where the folder should be");
    auto res = st->update([](State& s) {
        s.SkipLaunchHint = true;
        return base::Status{};
    });
    ASSERT_FALSE(res);
    EXPECT_FALSE(liveState(*st).SkipLaunchHint);
    EXPECT_EQ(readFile(tmp / "blocker"), "a file where the folder should be");
}

TEST(StateStore, ChangerWorksOnACopy) {
    TempDir tmp;
    auto st = mustOpen(tmp / "state.json");
    ASSERT_TRUE(st);
    // While the changer runs, the live state must not yet show its edits.
    State seenLive;
    // Starts as true so that the test fails if the reader never gets to look at the live state.
    bool sawEdit = true;
    std::thread reader;
    auto res = st->update([&](State& s) -> base::Status {
        s.Current["codex"] = "official";
        // The thread is joined after update returns, not in here: if view has to wait for the
        // running update, a join inside the changer would wait forever.
        reader = std::thread([&] { st->view([&](const State& live) { sawEdit = live.Current.contains("codex"); }); });
        // Failing on purpose makes the result independent of timing. Whether the reader looks
        // during the update or after it, the edit must not be visible.
        return base::fail("abandon");
    });
    // Needed before sawEdit is read, and also because destroying a thread that is still joinable
    // ends the program.
    reader.join();
    EXPECT_FALSE(res);
    EXPECT_FALSE(sawEdit);
    EXPECT_FALSE(fs::exists(tmp / "state.json"));
}

TEST(StateStore, WriteAtomicReplacesWithPrivateFile) {
    TempDir tmp;
    fs::path path = tmp / "sub/x.json";
    // The folder "sub" does not exist yet, so the first write has to create it.
    ASSERT_TRUE(writeAtomic(path, "one"));
    // Loosens the permissions between the writes. The second write must end at 0600 again and not
    // inherit the mode of the file it replaces.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(writeAtomic(path, "two"));
    EXPECT_EQ(readFile(path), "two");
#ifndef _WIN32
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(namesIn(tmp / "sub"), std::vector<std::string>{"x.json"});
}

TEST(StateStore, StringsRoundTripWithEscapesAndUnicode) {
    TempDir tmp;
    fs::path path = tmp / "state.json";
    auto st = mustOpen(path);
    ASSERT_TRUE(st);
    std::string text = "line1\nline2\t\"quoted\" \\ 中文 \x01";
    ASSERT_TRUE(st->update([&](State& s) {
        s.WorkingDirs["codex"] = text;
        return base::Status{};
    }));
    auto again = mustOpen(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(liveState(*again).WorkingDirs.at("codex"), text);
    EXPECT_NE(readFile(path).find("中文"), std::string::npos);
}

}  // namespace
}  // namespace corvalet::appcore
