/*
 * Decides from text alone, without touching the system, whether a runtime is new enough and which
 * version a folder path names.
 */
#include "platform/webview2_runtime.h"

#include <charconv>
#include <vector>

namespace corvalet::platform {

bool webView2VersionUsable(std::string_view version) {
    std::vector<long> parts;
    while (true) {
        auto dot = version.find('.');
        std::string_view part = version.substr(0, dot);
        long value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Digits must fill the whole component, so "120..1" and "120.0b" are both refused.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return false;
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    // "120.0.2210.91" passes because 2210 is at least 1150; the major version isn't compared.
    return parts.size() == 4 && parts[2] >= kWebView2MinimumBuild;
}

std::string webView2VersionFromFolder(std::string_view folder) {
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.remove_suffix(1);
    // Trailing separators are gone by now, so the last component can't come out empty for
    // "120.0.2210.91\".
    auto slash = folder.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

}  // namespace corvalet::platform
