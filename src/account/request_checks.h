#pragma once
// Checks made on arguments before a request is sent; nothing is sent when they fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvalet::account {

// A key id: non-empty, digits only.
bool cleanID(std::string_view id);

// An account notification id: "n:" and a positive number that fits a signed 64-bit integer.
bool ValidAccountID(std::string_view id);

base::Status checkAnnouncementIDs(const std::vector<std::int64_t>& ids);
base::Status checkNotificationIDs(const std::vector<std::string>& ids);

}  // namespace corvalet::account
