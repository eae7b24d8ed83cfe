#pragma once
// Where the Linux protection key lives, and reading or creating it.

#include <expected>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace corvalet::account {

inline constexpr std::size_t kProtectKeySize = 32;

// $XDG_DATA_HOME/Corvalet/protect.key, or ~/.local/share/Corvalet/protect.key.
base::Result<std::filesystem::path> protectKeyPath();

// Why the key could not be read.
struct KeyReadError {
    enum Kind {
        Missing,    // no file (or no folder) at the key's place
        WrongSize,  // a safe file of the user's whose length is not a key's: it cannot have sealed anything
        Unusable,   // unreadable now, or not a file that only this user controls
    } kind;
    base::Error error;
};

// Reads the key without ever creating or changing anything. The file is opened without
// following links and must be a regular file owned by this user with no group or other bits.
[[nodiscard]] std::expected<std::string, KeyReadError> readProtectKey();

// The key for sealing: read as above, or made (0600, in a 0700 folder) when there is none or
// the file there cannot be a key. An unsafe file is refused, never replaced.
base::Result<std::string> loadOrCreateProtectKey();

}  // namespace corvalet::account
