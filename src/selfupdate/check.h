#pragma once
// One update check over the service's hosts: the first host that serves a manifest with a valid
// signature decides.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "selfupdate/manifest.h"

namespace corvalet::selfupdate {

struct CheckResult {
    bool newer = false;
    std::optional<Latest> latest;  // verified
};

struct Checker {
    std::vector<std::string> bases;  // in the order they are asked
    std::string currentVersion;
    // Empty: a client with an overall limit of 10 seconds.
    std::shared_ptr<platform::HttpClient> client;
    // Base64 text of the Ed25519 public key.
    std::string publicKey;
    // Which manifest is read and what its address must name.
    Package package = Package::WindowsSetup;

    // A host that cannot be reached, answers other than 200 or serves something that is not a
    // manifest is passed over silently; a manifest whose signature fails is logged and its error
    // kept. When no host decides, the first such error is returned (none: no update).
    base::Result<CheckResult> Check(const base::Context& ctx) const;
};

}  // namespace corvalet::selfupdate
