/*
 * Checks a site feed as a whole and then merges it into the stored account side. checkSiteFeed
 * stops at the first broken rule, and mergeSiteFeed builds a fresh side from the feed, so stored
 * items that the feed no longer lists drop out.
 */
#include "notices/account_sync.h"

#include <chrono>
#include <set>

#include "notices/account_ids.h"

namespace corvalet::notices {

base::Status checkSiteFeed(const account::AccountFeed& feed) {
    if (feed.Version != 1 || !feed.HasItems || feed.Items.size() > kMaxAccountItems)
        return base::fail(kFeedIncompatible);
    // The views point into feed.Items, which outlives the set.
    std::set<std::string_view> seen;
    for (const auto& item : feed.Items) {
        if (!ValidAccountID(item.ID) || !seen.insert(item.ID).second) return base::fail(kFeedInvalid);
        auto created = parseTime(item.CreatedAt);
        if (!created || *created == kZeroTime) return base::fail(kFeedInvalid);
        if (item.Title.size() > kMaxTitleBytes || item.Body.size() > kMaxBodyBytes) return base::fail(kFeedInvalid);
    }
    return {};
}

AccountSide mergeSiteFeed(const AccountSide& stored, const account::AccountFeed& feed, Time now) {
    // A balance item this fresh at the first synchronisation is a top-up that just happened; older
    // ones are history and must not pop up all at once.
    constexpr auto kFreshBalanceItem = std::chrono::seconds(30);
    auto wasNew = [&](const std::string& id) {
        for (const auto& old : stored.items)
            if (old.ID == id) return old.IsNew;
        return false;
    };
    AccountSide out;
    out.initialized = true;
    out.watermark = stored.watermark;
    for (account::AccountItem item : feed.Items) {
        bool isNew = false;
        if (!item.IsRead) {
            if (stored.initialized) {
                // Compared with the stored watermark, not the one being raised in this loop: with
                // "n:5" stored, a feed of "n:7" then "n:6" marks both unread items new. An item
                // already marked new stays so until it is read.
                isNew = laterID(item.ID, stored.watermark) || wasNew(item.ID);
            } else {
                auto created = parseTime(item.CreatedAt).value_or(kZeroTime);
                isNew = wasNew(item.ID) || (item.Kind.starts_with("balance-") && now - created < kFreshBalanceItem);
            }
        }
        item.IsNew = isNew;
        if (laterID(item.ID, out.watermark)) out.watermark = item.ID;
        out.items.push_back(std::move(item));
    }
    return out;
}

}  // namespace corvalet::notices
