// The page's files, built into the program so the window and the development host serve them
// without touching the disk.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace corvalet::frontend {

struct Asset {
    std::string_view bytes;
    std::string_view mimeType;
};

struct AssetEntry {
    std::string_view path;  // "/index.html", "/assets/index-abc.js"
    Asset asset;
};

// The file served at `path` (an absolute URL path; "/" is "/index.html"; a query or fragment is
// ignored), or nullptr when there is none.
const Asset* findAsset(std::string_view path);

// Every embedded file, sorted by path.
std::span<const AssetEntry> allAssets();

// The Content-Type for a file name, by its extension; "application/octet-stream" when unknown.
std::string_view mimeTypeForPath(std::string_view path);

}  // namespace corvalet::frontend
