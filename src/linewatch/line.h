#pragma once
// The service's endpoints ("lines") and what one probe of one line found.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "linewatch/instant.h"

namespace corvalet::linewatch {

struct Line {
    std::string URL;   // base URL without a trailing slash; probe paths are appended directly
    std::string Name;  // display name
    bool operator==(const Line&) const = default;
};

// The three built-in lines of this build, in their fixed order: "主 API", "备用 API 1", "备用 API 2".
std::vector<Line> builtinLines();

struct Sample {
    Instant At;          // when the probe started
    bool OK = false;     // the line answered acceptably
    Duration RTT{0};     // start of the probe until the headers arrived or the request failed
    std::string Reason;  // short failure text; empty on success
};

// One probe of one line. It never fails: every problem is a sample with OK false.
using Prober = std::function<Sample(const base::Context& ctx, const std::string& baseURL)>;

}  // namespace corvalet::linewatch
