// Internal: the table that the build generates from the page's output folder.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvalet::frontend::detail {

struct RawAsset {
    std::string_view path;
    const char* begin;
    std::size_t size;
};

extern const RawAsset kRawAssets[];
extern const std::size_t kAssetCount;

}  // namespace corvalet::frontend::detail
