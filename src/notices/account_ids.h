#pragma once
// Ids of the account notification feed: "n:" and a positive 64-bit number.

#include <string_view>

#include "account/request_checks.h"

namespace corvalet::notices {

using account::ValidAccountID;

// True when id a is greater than id b as numbers: a longer id is greater, ids of equal length
// compare character by character. An empty id is below every other.
bool laterID(std::string_view a, std::string_view b);

}  // namespace corvalet::notices
