#pragma once
// Temporary files left behind by a write that never reached its rename (the process was killed,
// the machine lost power). Every atomic write of the client names its temporary file with one
// prefix, so that such leftovers can be found and removed at the next start.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace corvalet::base {

// The prefix of the temporary file of every atomic write beside the tools' files and in the
// data folder.
inline constexpr std::string_view kTempPrefix = ".corvalet-tmp-";

struct StaleTempScan {
    // Also the folders below (the data folder); the tools' folders are scanned one level only,
    // since they hold the user's own files and the client writes only at their top.
    bool recursive = false;
    // Only files last written at least this long ago: a write of another process of the client
    // (the restore mode, the terminal launcher) may be under way right now.
    std::chrono::seconds minimumAge = std::chrono::minutes(10);
};

// Removes the regular files named kTempPrefix… in the folder. Links are neither followed nor
// removed. Returns how many were removed; a folder that cannot be read counts as none.
std::size_t removeStaleTemps(const std::filesystem::path& folder, const StaleTempScan& scan = {});

}  // namespace corvalet::base
