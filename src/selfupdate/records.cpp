#include "selfupdate/records.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/path_text.h"
#include "base/stale_temps.h"
#include "selfupdate/download.h"
#include "selfupdate/manifest.h"

namespace corvalet::selfupdate {

namespace {

// Written beside the target under the shared temporary prefix (so that a write cut off by the
// end of the process is cleaned at the next start) and moved over it; the folder is made when
// missing.
base::Status writeRecord(const std::filesystem::path& target, const nlohmann::json& doc) {
    CV_TRY_STATUS(base::makePrivateDirs(target.parent_path()));
    return base::writeFileAtomic(target, doc.dump(), {.tempPrefix = std::string(base::kTempPrefix)});
}

std::optional<nlohmann::json> readRecord(const std::filesystem::path& path) {
    auto bytes = base::readFileIfExists(path);
    if (!bytes || !*bytes) return std::nullopt;
    auto doc = nlohmann::json::parse(**bytes, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    return doc;
}

std::string textOf(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::filesystem::path pendingPath(const std::filesystem::path& dataDir) { return dataDir / "pending-update.json"; }
std::filesystem::path skippedPath(const std::filesystem::path& dataDir) { return dataDir / "update-skipped.json"; }

base::Status SavePending(const std::filesystem::path& dataDir, const std::string& version, const std::string& path,
                         const std::string& digest) {
    return writeRecord(pendingPath(dataDir), {{"version", version}, {"path", path}, {"sha256", digest}});
}

std::optional<Pending> LoadPending(const std::filesystem::path& dataDir) {
    auto doc = readRecord(pendingPath(dataDir));
    if (!doc) return std::nullopt;
    Pending p{textOf(*doc, "version"), textOf(*doc, "path"), textOf(*doc, "sha256")};
    if (p.Path.empty()) return std::nullopt;
    auto matches = FileMatches(base::pathFromUtf8(p.Path), p.SHA256);
    if (!matches || !*matches) return std::nullopt;
    return p;
}

void ClearPending(const std::filesystem::path& dataDir) {
    std::error_code ec;
    std::filesystem::remove(pendingPath(dataDir), ec);  // a record that cannot be deleted is found stale later
}

base::Status SaveSkipped(const std::filesystem::path& dataDir, const std::string& version) {
    return writeRecord(skippedPath(dataDir), {{"version", version}});
}

std::string LoadSkipped(const std::filesystem::path& dataDir) {
    auto doc = readRecord(skippedPath(dataDir));
    if (!doc) return {};
    std::string version = textOf(*doc, "version");
    return IsRelease(version) ? version : std::string();
}

}  // namespace corvalet::selfupdate
