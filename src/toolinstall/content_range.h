#pragma once
// The Content-Range of a mirror's answer to a resume, "bytes FIRST-LAST/SIZE". The mirror is
// outside the client, so the numbers are read with range checks: any text that is not exactly
// this form with three decimal numbers that fit a signed 64-bit integer, FIRST <= LAST < SIZE,
// is refused rather than thrown on or wrapped around.

#include <optional>
#include <string_view>

namespace corvalet::toolinstall {

struct ContentRange {
    long long first = 0;
    long long last = 0;
    long long size = 0;
};

// Surrounding white space is ignored.
std::optional<ContentRange> parseContentRange(std::string_view text);

}  // namespace corvalet::toolinstall
