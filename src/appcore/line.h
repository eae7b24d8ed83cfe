#pragma once
// One service endpoint ("line"): its base URL without a trailing "/" and its display name.

#include <string>

namespace corvalet::appcore {

struct Line {
    std::string URL;
    std::string Name;

    bool operator==(const Line&) const = default;
};

}  // namespace corvalet::appcore
