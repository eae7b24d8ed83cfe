#pragma once
// The saved session (session.dat, protected for the current user) and the device identity
// (device-id) in the data folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace corvalet::account {

// What session.dat holds before protection.
struct Saved {
    std::string RefreshToken;
    std::int64_t UserID = 0;
    std::string Email;
    std::string Name;
    std::string SelectedKeyID;
    std::string SelectedKeyName;

    bool operator==(const Saved&) const = default;
};

// Compact JSON in the file's member order; the selected key members are left out when empty.
std::string encodeSaved(const Saved& saved);
// Fails on anything that is not such an object.
base::Result<Saved> decodeSaved(std::string_view json);

// A session store. Tests may give the service one of their own.
class Store {
public:
    virtual ~Store() = default;
    // The saved session, or none when there is no usable one. An error (a read error, or a
    // protection key that cannot be had now) leaves the file in place for a later start.
    virtual base::Result<std::optional<Saved>> Load() = 0;
    virtual base::Status Save(const Saved& saved) = 0;
    virtual base::Status Clear() = 0;
    // Never empty: falls back to "unknown".
    virtual std::string DeviceID() = 0;
};

inline constexpr const char* kSessionFileName = "session.dat";
inline constexpr const char* kDeviceIDFileName = "device-id";

class FileStore final : public Store {
public:
    explicit FileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    base::Result<std::optional<Saved>> Load() override;
    base::Status Save(const Saved& saved) override;
    base::Status Clear() override;
    std::string DeviceID() override;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

std::shared_ptr<FileStore> NewFileStore(std::filesystem::path dir);

// The kept part of a device-id file's text: letters, digits, "-" and "_", at most 64 of them.
std::string cleanDeviceID(std::string_view text);

}  // namespace corvalet::account
