#pragma once
// A settable clock for the line monitor and the selector; safe to read from probe threads.

#include <atomic>
#include <chrono>

#include "linewatch/instant.h"

namespace corvalet::linewatch::testing {

class FakeClock {
public:
    explicit FakeClock(std::chrono::sys_seconds start) { set(start); }

    void set(std::chrono::system_clock::time_point t) {
        ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }
    void advance(Duration d) { ns_ += d.count(); }
    Instant now() const {
        return Instant::fromWall(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns_.load()))));
    }
    ClockFn fn() {
        return [this] { return now(); };
    }

private:
    std::atomic<std::int64_t> ns_{0};
};

}  // namespace corvalet::linewatch::testing
