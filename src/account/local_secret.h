#pragma once
// Protection of small secrets (the session file, the terminal bridge's discovery file) for the
// current user. On Windows this is DPAPI; on Linux authenticated encryption with a per-user key
// kept outside the data folder, so that a copied data folder cannot be opened elsewhere.

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::account {

// Protects the bytes for the current user. An empty input fails with "empty".
base::Result<std::string> protect(std::string_view plain);
// Opens bytes made by protect for the same user. Fails for another user, machine or damaged data.
base::Result<std::string> unprotect(std::string_view sealed);

// The names under which other packages and corvalet-term use protect and unprotect.
inline base::Result<std::string> SealLocalSecret(std::string_view plain) { return protect(plain); }
inline base::Result<std::string> OpenLocalSecret(std::string_view sealed) { return unprotect(sealed); }

}  // namespace corvalet::account
