#pragma once
// The present state of the lines, derived from each line's recent probe history.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "linewatch/instant.h"

namespace corvalet::linewatch {

struct Reading {
    std::string URL;
    bool OK = false;          // the latest fresh sample succeeded
    Duration RTT{0};          // median of up to the three newest fresh successful round-trip times
    int Failures = 0;         // consecutive failures ending with the latest sample
    int Successes = 0;        // consecutive successes ending with the latest sample
    bool Recovering = false;  // a failed sample lies in the fresh window
    bool operator==(const Reading&) const = default;
};

// For test failure messages.
inline void PrintTo(const Reading& r, std::ostream* os) {
    *os << "{URL=" << r.URL << " OK=" << r.OK << " RTT=" << r.RTT.count() << "ns Failures=" << r.Failures
        << " Successes=" << r.Successes << " Recovering=" << r.Recovering << "}";
}

struct Snapshot {
    std::uint64_t Sequence = 0;  // completed probe runs; 0 means none yet
    Instant At;                  // when the last completed probe run was recorded
    std::vector<Reading> Lines;  // one per line, in line order
};

}  // namespace corvalet::linewatch
