#pragma once
// What the stand-in service publishes as a client update: one release (the setup program's bytes
// and notes), the signing key of this run, and per-line misbehaviour of the manifest and the
// download. Guarded by SimState::mu like the rest.

#include <map>
#include <optional>
#include <string>

namespace corvalet::sim {

struct UpdateRelease {
    std::string version;
    std::string notes;
    std::string bytes;   // the setup program
    std::string digest;  // its SHA-256, lower-case hexadecimal
    int urlLine = 1;     // the line whose host the manifest's download address names
    // The same version as the Linux client's package, behind the Linux manifest.
    std::string debBytes;
    std::string debDigest;
};

struct UpdateState {
    std::string signingKey;  // Ed25519 secret of this run; its public half is in the first line
    std::optional<UpdateRelease> release;
    // Per line: "good" (default), "bad_signature", "other_key", "unsigned", "missing", "windows"
    // (the Windows manifest on the Linux path too).
    std::map<int, std::string> manifestMode;
    // Per line: "truncate", "corrupt", "oversize"; none by default.
    std::map<int, std::string> downloadFault;
};

}  // namespace corvalet::sim
