#pragma once
// Local-time texts used in files and names.

#include <chrono>
#include <ctime>
#include <string>

namespace corvalet::base {

std::tm localTime(std::time_t t);

// RFC 3339 with whole seconds and the zone offset, "Z" for UTC: 2025-03-14T09:30:15+08:00.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// year month day "-" hour minute second: 20250314-093015.
std::string compactStamp(std::chrono::system_clock::time_point t);

}  // namespace corvalet::base
