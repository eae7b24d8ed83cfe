/*
 * Writes times as UTC text and reads RFC 3339 text back, both at microsecond precision. parseTime
 * relies on account::isRFC3339 for the shape of the text, then checks the ranges itself while
 * reading digits at fixed positions.
 */
#include "notices/notice_time.h"

#include <cstdio>

#include "account/site_records.h"

namespace corvalet::notices {

using namespace std::chrono;

std::string formatTime(Time t) {
    // floor, unlike a plain cast, keeps the time of day non-negative for times before 1970.
    sys_days day = floor<days>(t);
    year_month_day ymd{day};
    hh_mm_ss<microseconds> hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                  int(hms.seconds().count()));
    std::string out = buf;
    if (auto us = hms.subseconds().count(); us != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    return out + "Z";
}

std::optional<Time> parseTime(std::string_view text) {
    if (!account::isRFC3339(text)) return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    year_month_day ymd{year{num(0, 4)}, month{unsigned(num(5, 2))}, day{unsigned(num(8, 2))}};
    if (!ymd.ok()) return std::nullopt;
    int h = num(11, 2), m = num(14, 2), s = num(17, 2);
    // Second 60 is accepted for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next
    // day.
    if (h > 23 || m > 59 || s > 60) return std::nullopt;
    Time t = Time{sys_days{ymd}} + hours{h} + minutes{m} + seconds{s};
    std::size_t i = 19;
    if (text[i] == '.') {
        ++i;
        long long us = 0;
        int digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
            if (digits < 6) us = us * 10 + (text[i] - '0');
        // Pads short fractions, so ".25" becomes 250000 microseconds; digits after the sixth were
        // dropped above, not rounded.
        for (; digits < 6; ++digits) us *= 10;
        t += microseconds{us};
    }
    if (text[i] == 'Z' || text[i] == 'z') return t;
    int sign = text[i] == '-' ? -1 : 1;
    int oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    // Local time minus its offset is UTC: 09:30+08:00 gives 01:30Z.
    return t - sign * (hours{oh} + minutes{om});
}

}  // namespace corvalet::notices
