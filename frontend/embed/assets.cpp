/*
 * Serves files compiled into the program by looking up their URL path. The first call to findAsset
 * or allAssets turns the generated raw table into one sorted list that both then share. Each entry
 * gets its MIME type during that build, so a lookup is only a binary search.
 */
#include "frontend/embed/assets.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "frontend/embed/assets_table.h"

namespace corvalet::frontend {
namespace {

// Keys keep their dot and must be lower case, since mimeTypeForPath folds only the path's letters
// before comparing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMimeTypes{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
}};

// The embedded table, sorted by path, with the MIME types filled in. Built on first use, after
// every static initialiser has run; never destroyed, so lookups stay valid during shut-down.
const std::vector<AssetEntry>& table() {
    static const auto* built = [] {
        auto* entries = new std::vector<AssetEntry>();
        entries->reserve(detail::kAssetCount);
        for (std::size_t i = 0; i < detail::kAssetCount; ++i) {
            const detail::RawAsset& raw = detail::kRawAssets[i];
            entries->push_back(
                AssetEntry{raw.path, Asset{std::string_view(raw.begin, raw.size), mimeTypeForPath(raw.path)}});
        }
        // findAsset's binary search needs this order, with the same comparison; the raw table's
        // own order doesn't matter.
        std::sort(entries->begin(), entries->end(),
                  [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
        return entries;
    }();
    return *built;
}

}  // namespace

std::string_view mimeTypeForPath(std::string_view path) {
    // Cutting at the last slash first keeps a dot in a folder name from counting: "/v1.2/LICENSE"
    // has no extension, while "/a/X.JS" gives ".JS" and matches ".js".
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view ext = name.substr(dot);
        for (const auto& [known, mime] : kMimeTypes) {
            if (ext.size() == known.size() && std::equal(ext.begin(), ext.end(), known.begin(), [](char a, char b) {
                    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                })) {
                return mime;
            }
        }
    }
    return "application/octet-stream";
}

const Asset* findAsset(std::string_view path) {
    const auto cut = path.find_first_of("?#");
    // The cut comes before the index check, so "/?x=1" becomes "/" and then "/index.html".
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") path = "/index.html";
    const auto& entries = table();
    const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                     [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    // lower_bound gives the first path not less than the wanted one, which may be a different
    // file, hence the equality test.
    if (it == entries.end() || it->path != path) return nullptr;
    return &it->asset;
}

std::span<const AssetEntry> allAssets() { return table(); }

}  // namespace corvalet::frontend
