/*
 * Applies Windows path rules to the text of a path alone, so the results are the same on each
 * platform.
 */
#include "toolrun/exe_path.h"

#include "toolrun/ascii.h"

namespace corvalet::toolrun {

bool hasExeExtension(std::string_view path) {
    auto slash = path.find_last_of("\\/");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return asciiLower(name.substr(dot)) == ".exe";
}

std::string stripVerbatimPrefix(std::string_view path) {
    constexpr std::string_view kUNC = "\\\\?\\UNC\\";
    constexpr std::string_view kVerbatim = "\\\\?\\";
    // Tested first, because the shorter prefix matches these paths too and would leave
    // "UNC\host\share".
    if (path.starts_with(kUNC)) return "\\\\" + std::string(path.substr(kUNC.size()));
    if (path.starts_with(kVerbatim)) return std::string(path.substr(kVerbatim.size()));
    return std::string(path);
}

}  // namespace corvalet::toolrun
