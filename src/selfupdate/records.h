#pragma once
// The two small update records in the data folder: the downloaded setup program waiting to be
// started ("pending-update.json") and the version the user chose to postpone
// ("update-skipped.json"). Both are compact JSON, owner read/write only, replaced atomically.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvalet::selfupdate {

struct Pending {
    std::string Version;
    std::string Path;  // absolute path of the setup program (UTF-8)
    std::string SHA256;
};

std::filesystem::path pendingPath(const std::filesystem::path& dataDir);
std::filesystem::path skippedPath(const std::filesystem::path& dataDir);

base::Status SavePending(const std::filesystem::path& dataDir, const std::string& version, const std::string& path,
                         const std::string& digest);
// The record, only when its setup file still matches its digest; none for anything else.
std::optional<Pending> LoadPending(const std::filesystem::path& dataDir);
// Deletes the record; a failure leaves nothing to do.
void ClearPending(const std::filesystem::path& dataDir);

base::Status SaveSkipped(const std::filesystem::path& dataDir, const std::string& version);
// The postponed version when it is a release version; empty otherwise.
std::string LoadSkipped(const std::filesystem::path& dataDir);

}  // namespace corvalet::selfupdate
