#pragma once
// Protection of small secrets (the session file, the terminal bridge's discovery file) for the
// current user. On Windows this is DPAPI; on Linux authenticated encryption with a per-user key
// kept outside the data folder, so that a copied data folder cannot be opened elsewhere.
//
// Every sealed value is bound to a purpose label (the file it is for), so that a value sealed
// for one file does not open as another.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvalet::account {

inline constexpr std::string_view kSessionPurpose = "session.dat";
inline constexpr std::string_view kEndpointFilePurpose = "cli-endpoint.dat";

// Protects the bytes for the current user and the purpose. An empty input fails with "empty".
base::Result<std::string> protect(std::string_view plain, std::string_view purpose);
// Opens bytes made by protect for the same user and purpose. Fails for another user, machine
// or purpose, for damaged data, and while the user's key cannot be had.
base::Result<std::string> unprotect(std::string_view sealed, std::string_view purpose);

// Why a sealed value did not open. Only BadFormat and Rejected say that the value itself is
// useless; KeyUnavailable may pass (a read-only or unmounted home, an I/O error, another
// XDG_DATA_HOME for one launch, whose key is another), so a file holding the value must be kept.
enum class OpenFailure {
    KeyUnavailable,  // the key it was sealed with, or the means to use it, cannot be had now
    BadFormat,       // not a sealed value of a known form
    Rejected,        // the seal does not verify with the key it names: damage or another purpose
                     // (DPAPI names no key: there also another user or machine)
};

struct OpenError {
    OpenFailure kind;
    base::Error error;
};

struct Opened {
    std::string plain;
    // Sealed by an earlier version, before purposes were bound in.
    bool unlabelled = false;
    // Sealed in an earlier form (unlabelled, or naming no key); the caller should seal it anew.
    bool olderForm = false;
};

// unprotect with the reason of a failure. acceptUnlabelled lets a value of the earlier form
// open, for the one file that existed before purposes did (session.dat).
[[nodiscard]] std::expected<Opened, OpenError> openSealed(std::string_view sealed, std::string_view purpose,
                                                          bool acceptUnlabelled);

// The folders outside the data folder where protect writes (the key's folder on Linux; none on
// Windows), for the start-up clean-up of temporary files that a cut-off write left behind.
std::vector<std::filesystem::path> protectionKeyFolders();

// The names under which other packages and corvalet-term use protect and unprotect.
inline base::Result<std::string> SealLocalSecret(std::string_view plain, std::string_view purpose) {
    return protect(plain, purpose);
}
inline base::Result<std::string> OpenLocalSecret(std::string_view sealed, std::string_view purpose) {
    return unprotect(sealed, purpose);
}

}  // namespace corvalet::account
