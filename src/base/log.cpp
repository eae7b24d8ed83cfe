#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/timefmt.h"

namespace corvalet::base {

std::string logTimestamp() {
    std::tm tm = localTime(std::time(nullptr));
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void logLine(std::string_view text) {
    std::string line = logTimestamp();
    line += ' ';
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    // One write per line so that lines of concurrent threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace corvalet::base
