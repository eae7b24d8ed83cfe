#pragma once
// Taking over the site's account notification feed: the checks of a feed and the "new" marks,
// which the client computes itself rather than trusting the site's.

#include <string>
#include <vector>

#include "account/site_records.h"
#include "base/error.h"
#include "notices/notice_time.h"

namespace corvalet::notices {

inline constexpr const char* kFeedIncompatible = "通知接口格式不兼容";
inline constexpr const char* kFeedInvalid = "通知接口数据无效";
inline constexpr std::size_t kMaxAccountItems = 200;
inline constexpr std::size_t kMaxTitleBytes = 2048;
inline constexpr std::size_t kMaxBodyBytes = 16384;

// Version 1, an items list (not null), at most 200 items, each with a valid id not repeated, a
// creation time that is not the zero time, and a bounded title and body.
base::Status checkSiteFeed(const account::AccountFeed& feed);

// What the stored account side looks like before a synchronisation.
struct AccountSide {
    std::vector<account::AccountItem> items;
    bool initialized = false;
    std::string watermark;
};

// The stored account side after taking over a checked feed at `now`: the feed's items in the
// site's order with the client's "new" marks, the raised watermark, and initialized set.
AccountSide mergeSiteFeed(const AccountSide& stored, const account::AccountFeed& feed, Time now);

}  // namespace corvalet::notices
