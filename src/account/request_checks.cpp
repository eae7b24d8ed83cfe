/*
 * Checks identifiers by their text or range alone, without any lookup, and stops at the first bad
 * one. An empty list passes both list checks.
 */
#include "account/request_checks.h"

namespace corvalet::account {
namespace {
constexpr std::size_t kMaxMarkIDs = 200;
constexpr std::int64_t kMaxAnnouncementID = 9007199254740991;  // 2^53 - 1, exact in the page's numbers
}  // namespace

bool cleanID(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ValidAccountID(std::string_view id) {
    // At least three characters means that digits[0] below exists.
    if (id.size() < 3 || id.substr(0, 2) != "n:") return false;
    std::string_view digits = id.substr(2);
    // The first digit must be 1 to 9, so "n:0" and "n:07" fail. With 19 digits,
    // 9223372036854775808 fails on its last digit.
    if (digits.size() > 19 || digits[0] < '1' || digits[0] > '9' || !cleanID(digits)) return false;
    // Same length, so comparing the text compares the numbers.
    return digits.size() < 19 || digits <= "9223372036854775807";
}

base::Status checkAnnouncementIDs(const std::vector<std::int64_t>& ids) {
    if (ids.size() > kMaxMarkIDs) return base::fail("一次最多标记 200 条公告");
    for (auto id : ids)
        if (id < 1 || id > kMaxAnnouncementID) return base::fail("公告编号不正确");
    return {};
}

base::Status checkNotificationIDs(const std::vector<std::string>& ids) {
    if (ids.size() > kMaxMarkIDs) return base::fail("通知编号过多");
    for (const auto& id : ids)
        if (!ValidAccountID(id)) return base::fail("通知编号不正确");
    return {};
}

}  // namespace corvalet::account
