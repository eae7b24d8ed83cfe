/*
 * Tests the two steps a feed of account notices goes through. checkSiteFeed accepts a feed or
 * refuses it with one of two error texts, and mergeSiteFeed folds an accepted feed into the stored
 * AccountSide, deciding which items are new and moving the watermark. The helpers build valid
 * feeds around one fixed time, and each case then spoils a single property.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "notices/account_sync.h"

namespace corvalet::notices {
namespace {

using namespace std::chrono_literals;
using account::AccountFeed;
using account::AccountItem;

// Passed to mergeSiteFeed as the current time, so ages such as 10s or 2min are exact whenever the
// test runs.
const Time kNow = *parseTime("2025-06-01T12:00:00Z");

AccountItem item(std::string id, std::string kind, Time created, bool read = false) {
    return AccountItem{std::move(id), std::move(kind), "标题", "正文", formatTime(created), read, false};
}

// HasItems is set even for an empty vector, because an empty list is valid while a missing one is
// not.
AccountFeed feedOf(std::vector<AccountItem> items) {
    AccountFeed f;
    f.Version = 1;
    f.HasItems = true;
    f.Items = std::move(items);
    return f;
}

TEST(AccountSyncTest, FeedChecks) {
    struct Case {
        const char* name;
        AccountFeed feed;
        const char* error;  // nullptr: accepted
    };
    AccountFeed noList = feedOf({});
    noList.HasItems = false;
    AccountFeed v2 = feedOf({});
    v2.Version = 2;
    // The 201 copies also share one id. Expecting kFeedIncompatible rather than kFeedInvalid
    // therefore shows that the count is judged before the items.
    AccountFeed tooMany = feedOf(std::vector<AccountItem>(201, item("n:1", "x", kNow)));
    AccountItem longTitle = item("n:1", "x", kNow);
    longTitle.Title.assign(2049, 'a');
    AccountItem longBody = item("n:1", "x", kNow);
    longBody.Body.assign(16385, 'a');
    AccountItem maxBody = item("n:1", "x", kNow);
    // Exactly 16384 bytes is still accepted; longBody above is one byte more and is refused.
    maxBody.Body.assign(16384, 'a');
    AccountItem noTime = item("n:1", "x", kNow);
    noTime.CreatedAt = "";
    Case cases[] = {
        {"empty list", feedOf({}), nullptr},
        {"items null or absent", noList, kFeedIncompatible},
        {"other version", v2, kFeedIncompatible},
        {"201 items", tooMany, kFeedIncompatible},
        {"duplicate ids", feedOf({item("n:5", "x", kNow), item("n:5", "y", kNow)}), kFeedInvalid},
        {"bad id", feedOf({item("n:05", "x", kNow)}), kFeedInvalid},
        {"zero time", feedOf({item("n:1", "x", kZeroTime)}), kFeedInvalid},
        {"no time", feedOf({noTime}), kFeedInvalid},
        {"long title", feedOf({longTitle}), kFeedInvalid},
        {"long body", feedOf({longBody}), kFeedInvalid},
        {"body at the limit", feedOf({maxBody}), nullptr},
    };
    for (const auto& c : cases) {
        auto checked = checkSiteFeed(c.feed);
        if (c.error) {
            // This must be an ASSERT, since the next line reads the error, which exists only after
            // a refusal.
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().text(), c.error) << c.name;
        } else {
            EXPECT_TRUE(checked) << c.name;
        }
    }
}

TEST(AccountSyncTest, FirstSynchronisationMarksOnlyFreshBalanceItemsNew) {
    // Only n:4 meets all the conditions of a first synchronisation. n:3 is too old at 2 minutes,
    // n:2 has another kind and n:1 is already read.
    AccountFeed feed =
        feedOf({item("n:4", "balance-increased", kNow - 10s), item("n:3", "balance-increased", kNow - 2min),
                item("n:2", "notice", kNow - 1s), item("n:1", "balance-increased", kNow - 5s, true)});
    feed.Items[2].IsNew = true;  // the site's own mark is not used
    AccountSide out = mergeSiteFeed({}, feed, kNow);
    ASSERT_EQ(out.items.size(), 4u);
    EXPECT_TRUE(out.items[0].IsNew);
    EXPECT_FALSE(out.items[1].IsNew);
    EXPECT_FALSE(out.items[2].IsNew);
    EXPECT_FALSE(out.items[3].IsNew);  // read
    EXPECT_TRUE(out.initialized);
    // The watermark is the highest id in the feed, not the number of items marked new.
    EXPECT_EQ(out.watermark, "n:4");
}

TEST(AccountSyncTest, LaterSynchronisationMarksItemsAboveTheWatermarkNewWhateverTheirKind) {
    AccountSide stored{{item("n:9", "notice", kNow - 1h)}, true, "n:9"};
    stored.items[0].IsNew = true;
    // n:10 is three hours old and a plain notice, so the first-synchronisation rule would reject
    // it. n:8 is fresh and of the right kind, yet stays old because 8 is below the stored 9.
    AccountFeed feed = feedOf({item("n:10", "notice", kNow - 3h), item("n:9", "notice", kNow - 1h),
                               item("n:8", "balance-increased", kNow - 1s)});
    AccountSide out = mergeSiteFeed(stored, feed, kNow);
    EXPECT_TRUE(out.items[0].IsNew);   // above the watermark (10 > 9 as numbers)
    EXPECT_TRUE(out.items[1].IsNew);   // was new
    EXPECT_FALSE(out.items[2].IsNew);  // below the watermark
    EXPECT_EQ(out.watermark, "n:10");

    // Items no longer in the feed are dropped; the watermark never goes down.
    AccountSide later = mergeSiteFeed(out, feedOf({item("n:8", "x", kNow)}), kNow);
    EXPECT_EQ(later.items.size(), 1u);
    EXPECT_EQ(later.watermark, "n:10");
}

}  // namespace
}  // namespace corvalet::notices
