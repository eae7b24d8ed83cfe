#pragma once
// Whole-file replacement: a temporary file in the target's folder, written, optionally flushed
// to the disk, then renamed over the target. On any failure the temporary file is removed and
// the target is left as it was; only a failed flush of the folder, after the rename, leaves the
// new bytes in place and reports the error, so that the caller can put the old ones back.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::base {

struct AtomicWriteOptions {
    // Name of the temporary file before its random suffix.
    std::string tempPrefix = ".tmp-";
    // Permission bits of the new file; ignored where the system has none.
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // Flush the data to the disk before the rename (tool files, manifests), and the folder's
    // entry after it, so that a power cut leaves either the old file or the new one named.
    bool sync = false;
    // Flushes the folder after the rename when sync is set; empty means syncFolder.
    std::function<Status(const std::filesystem::path& dir)> flushFolder;
    // Create missing parent folders with owner-only permission.
    bool createParents = true;
};

Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// Makes a rename in the folder durable (fsync of the folder on POSIX systems). Windows renames
// with MOVEFILE_WRITE_THROUGH instead, so there it does nothing.
Status syncFolder(const std::filesystem::path& dir);

// Creates the folder and its missing parents with owner-only permission; an existing folder is fine.
Status makePrivateDirs(const std::filesystem::path& dir);

// Reads a whole file. A missing file is reported as std::nullopt, not as an error.
Result<std::optional<std::string>> readFileIfExists(const std::filesystem::path& path);

// Text of a system error for a path, as shown to the user.
Error fileError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);

}  // namespace corvalet::base
