#include "account/store.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "account/local_secret.h"
#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/stale_temps.h"

namespace corvalet::account {
namespace fs = std::filesystem;

std::string encodeSaved(const Saved& saved) {
    nlohmann::ordered_json j;
    j["refresh_token"] = saved.RefreshToken;
    j["user_id"] = saved.UserID;
    j["email"] = saved.Email;
    j["name"] = saved.Name;
    if (!saved.SelectedKeyID.empty()) j["selected_key_id"] = saved.SelectedKeyID;
    if (!saved.SelectedKeyName.empty()) j["selected_key_name"] = saved.SelectedKeyName;
    return j.dump();
}

base::Result<Saved> decodeSaved(std::string_view json) {
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::fail("session: not a JSON object");
    Saved s;
    auto text = [&](const char* key, std::string& out) -> bool {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    bool ok = text("refresh_token", s.RefreshToken) && text("email", s.Email) && text("name", s.Name) &&
              text("selected_key_id", s.SelectedKeyID) && text("selected_key_name", s.SelectedKeyName);
    if (auto it = j.find("user_id"); ok && it != j.end() && !it->is_null()) {
        if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX))
            s.UserID = it->get<std::int64_t>();
        else
            ok = false;
    }
    if (!ok) return base::fail("session: a member has the wrong type");
    return s;
}

std::shared_ptr<FileStore> NewFileStore(fs::path dir) { return std::make_shared<FileStore>(std::move(dir)); }

base::Result<std::optional<Saved>> FileStore::Load() {
    fs::path path = dir_ / kSessionFileName;
    auto data = CV_TRY(base::readFileIfExists(path));
    if (!data) return std::optional<Saved>{};
    // A file that is damaged or holds no usable session only means "signed out": remove it so
    // that it is not tried again.
    auto forget = [&]() -> base::Result<std::optional<Saved>> {
        std::error_code ec;
        fs::remove(path, ec);
        return std::optional<Saved>{};
    };
    auto opened = openSealed(*data, kSessionPurpose, true);
    if (!opened) {
        // A key that cannot be had now, or another key than the file's, says nothing about the
        // file: keep it for the next start.
        if (opened.error().kind == OpenFailure::KeyUnavailable) return base::fail(std::move(opened.error().error));
        return forget();
    }
    auto saved = decodeSaved(opened->plain);
    if (!saved || saved->RefreshToken.empty()) return forget();
    if (opened->olderForm) {
        // Written by an earlier version: seal it again in the current form, so that the earlier
        // form is read only this once. When that fails the file stays as it was and still opens.
        if (auto resealed = Save(*saved); !resealed)
            base::logf("session.dat: could not seal it again: %w", {resealed.error()});
    }
    return std::optional<Saved>(std::move(*saved));
}

base::Status FileStore::Save(const Saved& saved) {
    std::string sealed = CV_TRY(protect(encodeSaved(saved), kSessionPurpose));
    CV_TRY_STATUS(base::makePrivateDirs(dir_));
    base::AtomicWriteOptions options;
    // The client's one prefix for temporary files: a write cut off by the end of the process
    // leaves a file that the next start finds and removes.
    options.tempPrefix = std::string(base::kTempPrefix);
    return base::writeFileAtomic(dir_ / kSessionFileName, sealed, options);
}

base::Status FileStore::Clear() {
    fs::path path = dir_ / kSessionFileName;
    std::error_code ec;
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return base::fail(base::fileError("remove", path, ec));
    return {};
}

std::string cleanDeviceID(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= 64) break;
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) out.push_back(c);
    }
    return out;
}

std::string FileStore::DeviceID() {
    fs::path path = dir_ / kDeviceIDFileName;
    if (auto data = base::readFileIfExists(path); data && *data) {
        std::string id = cleanDeviceID(**data);
        if (id.size() >= 16) return id;
    }
    std::string raw = base::randomBytes(16);
    if (raw.size() != 16) return "unknown";
    std::string id = base::hexEncode(raw);
    // The identifier is still good for this run when it cannot be written.
    if (base::makePrivateDirs(dir_)) {
        base::AtomicWriteOptions options;
        options.tempPrefix = std::string(base::kTempPrefix);
        (void)base::writeFileAtomic(path, id, options);
    }
    return id;
}

}  // namespace corvalet::account
