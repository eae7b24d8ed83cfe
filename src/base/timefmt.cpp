/*
 * Writes moments as local-time text, with the zone offset or as a short stamp. Both forms start
 * from localTime; rfc3339Local also derives the offset by breaking the same moment down in UTC and
 * subtracting.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <cstdlib>

namespace corvalet::base {

std::tm localTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

namespace {

// Seconds east of UTC for the local zone at this moment.
long utcOffsetSeconds(std::time_t t, const std::tm& local) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    // Compare the two broken-down times as if both were UTC.
    auto asDays = [](const std::tm& tm) {
        long y = tm.tm_year + 1900;
        long m = tm.tm_mon + 1;
        // January and February count as months 10 and 11 of the year before, so a leap day falls
        // at the year's end and the month formula needs no leap case.
        y -= m <= 2;
        long era = (y >= 0 ? y : y - 399) / 400;
        long yoe = y - era * 400;
        long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
        long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe;
    };
    // Whole days matter when the dates differ: local 1 January 02:00 against UTC 31 December 18:00
    // gives 86400 + 7200 - 64800 = 28800, eight hours east.
    long a = asDays(local) * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    long b = asDays(utc) * 86400 + utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    return a - b;
}

}  // namespace

std::string rfc3339Local(std::chrono::system_clock::time_point tp) {
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm = localTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    long off = utcOffsetSeconds(t, tm);
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so -12600 splits into 3 and 30 and prints "-03:30".
    off = std::labs(off);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + buf;
}

std::string compactStamp(std::chrono::system_clock::time_point tp) {
    std::tm tm = localTime(std::chrono::system_clock::to_time_t(tp));
    char buf[32];
    // Zero-padded fields from year down to second make the stamps sort by local time as plain
    // text.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace corvalet::base
