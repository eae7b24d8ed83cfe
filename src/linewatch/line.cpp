#include "linewatch/line.h"

#include <string_view>

#include "config/build_config.h"

namespace corvalet::linewatch {

std::vector<Line> builtinLines() {
    static constexpr const char* kNames[3] = {"主 API", "备用 API 1", "备用 API 2"};
    std::vector<Line> lines;
    for (int i = 0; i < 3; ++i) {
        std::string url = config::kLineURLs[i];
        // The build is told to give them without one, but a stray slash must not double the
        // separator before probe and API paths.
        while (!url.empty() && url.back() == '/') url.pop_back();
        lines.push_back(Line{url, kNames[i]});
    }
    return lines;
}

}  // namespace corvalet::linewatch
