#pragma once
// The lines of a text file as the client's line-based editors see them: split at line feeds,
// without them; a last line without a line feed still counts, and an empty text has no line.
// A carriage return stays part of its line, so that an edit gives such a file back unchanged.

#include <string_view>
#include <vector>

namespace corvalet::toolcfg {

inline std::vector<std::string_view> splitLines(std::string_view content) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < content.size()) {
        auto nl = content.find('\n', start);
        if (nl == std::string_view::npos) nl = content.size();
        out.push_back(content.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace corvalet::toolcfg
