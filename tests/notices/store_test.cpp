/*
 * Tests the store that keeps one identity's balance alerts and account notices in a JSON file.
 * Open reads the file, Observe, MarkRead, SyncAccount and AccountAlertsShown change the state and
 * save it, and GetFeed and AccountFeed return what is held in memory. The tests compare that
 * memory with the file's bytes or with a second Open on the same path. Some replace the writeFile
 * hook to count saves or make them fail, and the last one kills a process while it saves.
 */
#include <gtest/gtest.h>

#include <chrono>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

#include "notices/store.h"
#include "support/temp_dir.h"

namespace corvalet::notices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Observation times are built forward from here, because the store ignores an observation older
// than the last one it kept.
const Time kStart = *parseTime("2025-06-01T12:00:00Z");

// GoogleTest creates a new fixture for each test, so each has its own temporary folder and starts
// without a stored file.
class StoreTest : public ::testing::Test {
protected:
    // A data folder with Chinese names, as a user's profile folder may have.
    fs::path dataDir() const { return tmp / "用户数据" / "Corvalet"; }
    fs::path file() const { return storePath(dataDir(), "42:张三@corvalet.test"); }

    std::unique_ptr<Store> open() {
        auto s = Store::Open(file());
        // An ASSERT cannot be used in a function that returns a value, so a failed opening is
        // recorded here and a null pointer is returned.
        EXPECT_TRUE(s) << s.error().text();
        return s ? std::move(*s) : nullptr;
    }

    testing::TempDir tmp;
};

TEST_F(StoreTest, FileNameIsTheIdentitysSha256) {
    // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits; the other 5 characters are
    // the file name's ending.
    EXPECT_EQ(storePath("/d", "42:a@b.c").filename().string().size(), 64u + 5u);
    EXPECT_EQ(storePath("/d", "42:a@b.c").parent_path(), fs::path("/d/notifications"));
    EXPECT_NE(storePath("/d", "42:a@b.c"), storePath("/d", "43:a@b.c"));
}

// Trace of the levels: 10 gives 0, 4 gives 1 with an alert, 4.50 stays at 1 and 1.50 gives 2 with
// an alert. 2.50 and 1.80 stay at 2, being under the recovery point of 3.00. 3.50 returns silently
// to 1, which is why 1.90 alerts again, and 0 gives 3.
TEST_F(StoreTest, BalanceSequenceRaisesOneAlertPerStepDown) {
    auto store = open();
    struct Step {
        double yuan;
        const char* alert;  // kind raised, or nullptr
    } steps[] = {{10, nullptr},       {4, "balance-low"}, {4.50, nullptr}, {1.50, "balance-critical"},
                 {2.50, nullptr},     {1.80, nullptr},    {3.50, nullptr}, {1.90, "balance-critical"},
                 {0, "balance-empty"}};
    Time at = kStart;
    for (const auto& step : steps) {
        at += 1s;
        auto made = store->Observe(at, step.yuan);
        ASSERT_TRUE(made) << made.error().text();
        // The result has two layers: the outer one tells whether the observation succeeded, the
        // inner one whether it raised an alert.
        if (step.alert) {
            ASSERT_TRUE(made->has_value()) << step.yuan;
            EXPECT_EQ((*made)->Kind, step.alert) << step.yuan;
            EXPECT_EQ((*made)->CreatedAt, at);
        } else {
            EXPECT_FALSE(made->has_value()) << step.yuan;
        }
    }
    Feed feed = store->GetFeed();
    // The nine observations raised four alerts with ids 1 to 4, and the feed lists them from 4
    // down.
    ASSERT_EQ(feed.Items.size(), 4u);
    EXPECT_EQ(feed.UnreadCount, 4);
    EXPECT_EQ(feed.Items[0].Title, "余额已耗尽");  // newest first
    EXPECT_EQ(feed.Items[0].ID, 4);
    EXPECT_EQ(feed.Items[1].Body, "当前余额 ¥1.90，请及时补充余额，以免影响使用。");

    // What was written is what a new opening reads.
    auto again = open();
    EXPECT_EQ(again->GetFeed().Items, feed.Items);
}

TEST_F(StoreTest, FirstObservationAndIgnoredObservations) {
    struct Case {
        const char* name;
        double yuan;
        bool alert;
    } cases[] = {{"first at ¥3", 3, true},
                 {"first at ¥10", 10, false},
                 {"¥2.006 is 201 fen", 2.006, true},
                 {"¥-0.004 is 0 fen", -0.004, true}};
    for (const auto& c : cases) {
        // Without this the next case would be judged against the previous case's stored level
        // instead of being a first observation.
        fs::remove_all(dataDir());
        auto store = open();
        auto made = store->Observe(kStart, c.yuan);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->has_value(), c.alert) << c.name;
    }
    fs::remove_all(dataDir());
    auto store = open();
    // A zero time or a NaN balance is not an error: the call succeeds, raises nothing and does not
    // even create the file.
    EXPECT_FALSE(store->Observe(kZeroTime, 1)->has_value());
    EXPECT_FALSE(store->Observe(kStart, std::nan(""))->has_value());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(store->Observe(kStart, 4)->has_value());
    EXPECT_EQ(store->GetFeed().Items[0].Kind, "balance-low");
    // An earlier observation changes nothing, even a much lower balance.
    std::string before = testing::readFile(file());
    EXPECT_FALSE(store->Observe(kStart - 1s, 0)->has_value());
    EXPECT_EQ(testing::readFile(file()), before);
}

TEST_F(StoreTest, SameBalanceLaterWritesNothing) {
    auto store = open();
    int writes = 0;
    // The hook takes the place of the real save and reports success, so the count is the number of
    // attempted saves.
    store->writeFile = [&](const fs::path&, std::string_view) -> base::Status {
        ++writes;
        return {};
    };
    ASSERT_TRUE(store->Observe(kStart, 4));
    EXPECT_EQ(writes, 1);
    // Only the time differs from the last observation, and that alone is not worth a save.
    ASSERT_TRUE(store->Observe(kStart + 5s, 4));
    EXPECT_EQ(writes, 0 + 1);
    // 401 fen is still level 1 and raises no alert, but the stored balance changed and has to be
    // saved.
    ASSERT_TRUE(store->Observe(kStart + 6s, 4.01));
    EXPECT_EQ(writes, 2);
}

TEST_F(StoreTest, FailedWriteLeavesMemoryAndFileUnchanged) {
    auto store = open();
    ASSERT_TRUE(store->Observe(kStart, 4));
    std::string before = testing::readFile(file());
    store->writeFile = [](const fs::path&, std::string_view) -> base::Status { return base::fail("磁盘已满"); };
    auto made = store->Observe(kStart + 1s, 1);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "磁盘已满");
    // Marking as read goes through the same save, so it fails too and the alert stays unread in
    // memory.
    EXPECT_FALSE(store->MarkRead({1}));
    EXPECT_EQ(store->GetFeed().Items.size(), 1u);
    EXPECT_EQ(store->GetFeed().UnreadCount, 1);
    EXPECT_EQ(testing::readFile(file()), before);
    // With the disk back, the same observation raises the alert it could not save before.
    store->writeFile = nullptr;
    // The alert appears only because the failed save left the level at 1. Had memory moved to
    // level 2 before the write succeeded, this observation would find no step down and the alert
    // would be lost.
    EXPECT_TRUE(store->Observe(kStart + 2s, 1)->has_value());
}

TEST_F(StoreTest, FileFormat) {
    auto store = open();
    ASSERT_TRUE(store->Observe(kStart, 4));
    std::string text = testing::readFile(file());
    // The exact text is compared, so a changed key order, indent or name fails here. ¥4 is stored
    // as 400, next_id is already 2 after alert 1, and no account part appears before a
    // synchronisation.
    EXPECT_EQ(text,
              "{\n"
              "  \"balance_policy\": 2,\n"
              "  \"version\": 1,\n"
              "  \"next_id\": 2,\n"
              "  \"balance_cents\": 400,\n"
              "  \"observed_at\": \"2025-06-01T12:00:00Z\",\n"
              "  \"level\": 1,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"kind\": \"balance-low\",\n"
              "      \"title\": \"余额偏低\",\n"
              "      \"body\": \"当前余额 ¥4.00，请及时补充余额，以免影响使用。\",\n"
              "      \"created_at\": \"2025-06-01T12:00:00Z\",\n"
              "      \"is_read\": false\n"
              "    }\n"
              "  ]\n"
              "}");
#ifndef _WIN32
    // Windows keeps no POSIX permission bits; its files are private through the user's profile.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The folder needs the execute bit as well, since without it its owner could not reach the
    // file inside.
    EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST_F(StoreTest, FilesThatCannotBeOpenedAreLeftUntouched) {
    std::string valid = "{\"version\":1,\"next_id\":1,\"items\":[]}";
    std::string manyItems = "{\"version\":1,\"next_id\":1,\"items\":[";
    // Builds ids 1 to 201, one item more than the local list may hold.
    for (int i = 0; i < 201; ++i) manyItems += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i + 1) + "}";
    manyItems += "]}";
    // Both size cases expect the size error. One is well-formed JSON and the other only spaces,
    // which would not parse, so the size is judged before the content.
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"2 MiB", "{\"version\":1,\"next_id\":1,\"pad\":\"" + std::string(2 * 1048576, 'x') + "\"}", kFileTooLarge},
        {"one byte over", std::string(1048577, ' '), kFileTooLarge},
        {"not JSON", "{\"version\":1,", kFileCorrupt},
        {"wrong type", "{\"version\":\"1\",\"next_id\":1}", kFileCorrupt},
        {"bad time", "{\"version\":1,\"next_id\":1,\"observed_at\":\"gestern\"}", kFileCorrupt},
        {"other version", "{\"version\":2,\"next_id\":1}", kFileUnsupported},
        {"next id 0", "{\"version\":1,\"next_id\":0}", kFileUnsupported},
        {"201 local items", manyItems, kFileUnsupported},
        {"level 4", "{\"version\":1,\"next_id\":1,\"level\":4}", kFileUnsupported},
    };
    for (const auto& c : cases) {
        testing::writeFile(file(), c.bytes);
        auto s = Store::Open(file());
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().text(), c.error) << c.name;
        // A refused file keeps its bytes; opening neither repairs nor replaces it.
        EXPECT_EQ(testing::readFile(file()), c.bytes) << c.name;
    }
    // The control case: a file with just these three keys opens, so balance, time and level may be
    // absent.
    testing::writeFile(file(), valid);
    EXPECT_TRUE(Store::Open(file()));
}

// Each body is under 16384 bytes and there are exactly 200 items, so the feed itself passes.
// Together they are about 3.2 million bytes, over the 1048576 a file may have, and the save is
// refused.
TEST_F(StoreTest, AnOversizedStateIsNotWritten) {
    auto store = open();
    std::vector<account::AccountItem> items;
    for (int i = 1; i <= 200; ++i)
        items.push_back(
            {"n:" + std::to_string(i), "notice", "t", std::string(16000, 'b'), "2025-06-01T12:00:00Z", false, false});
    account::AccountFeed feed{.Version = 1, .Items = items, .HasItems = true};
    auto synced = store->SyncAccount(kStart, feed);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().text(), kFileTooLarge);
    EXPECT_FALSE(fs::exists(file()));
    // The refusal leaves memory as it was too, so the store does not claim a synchronisation that
    // was never saved.
    EXPECT_FALSE(store->AccountFeed().initialized);
}

TEST_F(StoreTest, OlderLevelRulesStartTheLevelsAfresh) {
    // This file has no balance_policy, yet it holds level 2 and a balance of 150 fen.
    testing::writeFile(file(),
                       "{\"version\":1,\"next_id\":5,\"balance_cents\":150,\"observed_at\":\"2025-06-01T12:00:00Z\","
                       "\"level\":2,\"items\":[]}");
    auto store = open();
    // The balance is the same 150 fen. With the stored level 2 it would raise nothing; with the
    // level discarded it counts as a first observation and alerts.
    auto made = store->Observe(kStart + 1s, 1.5);
    ASSERT_TRUE(made && made->has_value());
    // Only the level starts afresh. Ids go on from the stored next_id, so an old id is not given
    // out again.
    EXPECT_EQ((*made)->ID, 5);
    EXPECT_EQ((*made)->Kind, "balance-critical");
    EXPECT_NE(testing::readFile(file()).find("\"balance_policy\": 2"), std::string::npos);
}

TEST_F(StoreTest, MarkReadAndAccountFeed) {
    auto store = open();
    ASSERT_TRUE(store->Observe(kStart, 4));
    ASSERT_TRUE(store->Observe(kStart + 1s, 1));
    // Only alert 1 exists among these. Ids that match nothing are passed over without making the
    // call fail.
    ASSERT_TRUE(store->MarkRead({1, 0, -3, 99}));
    Feed feed = store->GetFeed();
    EXPECT_EQ(feed.UnreadCount, 1);
    EXPECT_TRUE(feed.Items[1].IsRead);
    EXPECT_FALSE(feed.Items[0].IsRead);

    // Five seconds before the synchronisation is recent enough for the unread balance-increased
    // item to be marked new on a first synchronisation.
    auto created = formatTime(kStart - 5s);
    account::AccountFeed site{.Version = 1,
                              .Items = {{"n:3", "balance-increased", "充值到账", "¥100", created, false, false},
                                        {"n:2", "notice", "维护", "今晚", created, true, false}},
                              .HasItems = true};
    auto changed = store->SyncAccount(kStart, site);
    ASSERT_TRUE(changed);
    // The value tells whether the stored state changed, apart from whether the call succeeded.
    EXPECT_TRUE(*changed);
    EXPECT_FALSE(*store->SyncAccount(kStart + 1s, site));  // same content: nothing written
    StoredAccountFeed stored = store->AccountFeed();
    EXPECT_TRUE(stored.initialized);
    EXPECT_EQ(stored.feed.Source, "account");
    EXPECT_EQ(stored.feed.Version, 1);
    EXPECT_EQ(stored.feed.UnreadCount, 1);
    EXPECT_TRUE(stored.feed.Items[0].IsNew);
    // Showing the alert clears its new mark, and the second opening proves that this was saved and
    // not only changed in memory.
    ASSERT_TRUE(store->AccountAlertsShown({"n:3"}));
    EXPECT_FALSE(open()->AccountFeed().feed.Items[0].IsNew);

    // A feed with a repeated id is refused and the stored feed stays.
    site.Items[1].ID = "n:3";
    auto refused = store->SyncAccount(kStart + 2s, site);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "通知接口数据无效");
    EXPECT_EQ(open()->AccountFeed().feed.Items.size(), 2u);
    EXPECT_EQ(open()->AccountFeed().feed.Items[1].ID, "n:2");
}

// Each round recovers to 10 without an alert and then drops to 0 with one, giving ids 1 to 205.
// The oldest five are dropped, which leaves 6 to 205.
TEST_F(StoreTest, LocalListKeepsTheNewest200) {
    auto store = open();
    Time at = kStart;
    for (int i = 0; i < 205; ++i) {
        ASSERT_TRUE(store->Observe(at += 1s, 10));
        ASSERT_TRUE(store->Observe(at += 1s, 0));
    }
    Feed feed = store->GetFeed();
    ASSERT_EQ(feed.Items.size(), 200u);
    EXPECT_EQ(feed.Items.front().ID, 205);
    EXPECT_EQ(feed.Items.back().ID, 6);
    // The trimmed list must also pass the limit that opening applies, or the store could not read
    // its own file.
    EXPECT_TRUE(Store::Open(file()));
}

#ifndef _WIN32
// A process killed in the middle of saving leaves the old file or the new one, never a broken one.
TEST_F(StoreTest, KillDuringSavesLeavesAReadableFile) {
    // Puts a complete file in place first, so that even the earliest kill has an old version to
    // fall back on.
    ASSERT_TRUE(open()->Observe(kStart, 10));
    for (int round = 0; round < 5; ++round) {
        // The child writes one byte after it has opened the store, so the delay before the kill is
        // not spent on its start.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto s = Store::Open(file());
            // _exit skips the parent's copied exit handlers and destructors, which must not run a
            // second time in the child.
            if (!s) _exit(2);
            // Each round starts an hour later than the one before, because observations older than
            // the stored one would be ignored and save nothing.
            Time at = kStart + std::chrono::hours(round + 1);
            (void)!write(ready[1], "x", 1);
            // The loop has no end of its own; the parent's kill stops it at an arbitrary point.
            for (int i = 0;; ++i) {
                // Alternate through all levels so that every save changes the file.
                (void)(*s)->Observe(at += 1s, i % 2 ? 10 : 0.5);
            }
        }
        // With the parent's write end closed, a child that exits early makes the read return 0
        // instead of blocking forever.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        // The delay grows from 20 to 100 ms over the five rounds, so the kills fall at different
        // points.
        usleep(20000 * (round + 1));
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so nothing can still write when the file is
        // reopened.
        waitpid(child, &status, 0);
        auto reopened = Store::Open(file());
        ASSERT_TRUE(reopened) << reopened.error().text();
        for (const auto& entry : fs::directory_iterator(file().parent_path()))
            if (entry.path() != file()) fs::remove(entry.path());  // a temporary file the kill left behind
    }
}
#endif

}  // namespace
}  // namespace corvalet::notices
