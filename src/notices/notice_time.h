#pragma once
// Times in the notice file: RFC 3339 with fractional seconds and the zone, and the zero time of
// year 1 for "never set". Microseconds reach back to year 1, which nanoseconds cannot.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvalet::notices {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01T00:00:00Z, the time that was never set.
inline constexpr Time kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

inline Time toTime(std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

// UTC with as many fraction digits as needed (none for whole seconds): 2025-03-14T01:30:15.25Z.
std::string formatTime(Time t);
// Any RFC 3339 date-time, with or without fraction, "Z" or an offset; none for other text.
std::optional<Time> parseTime(std::string_view text);

}  // namespace corvalet::notices
