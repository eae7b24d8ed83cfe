#pragma once
// Durable whole-file writes of tool files, backups and the manifest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::toolcfg {

// Creates the folder (0700), writes a ".corvalet-tmp-" file beside the target, flushes it to the
// disk, gives it the permission bits of the file it replaces (0600 for a new file) and renames it
// over the target. On failure the temporary file is gone and the target unchanged. A symbolic
// link is written through: the target is the end of its chain (writeTarget), the link stays.
base::Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// The bytes, or nullopt when the file does not exist.
base::Result<std::optional<std::string>> readFileIfExists(const std::filesystem::path& path);

// Deletes a file; a missing file counts as success.
base::Status removeFileIfExists(const std::filesystem::path& path);

// Lower-case hexadecimal SHA-256.
std::string sha(std::string_view bytes);

}  // namespace corvalet::toolcfg
