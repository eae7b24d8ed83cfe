#pragma once
// A publisher's key for tests: signs manifests the way the service does.

#include <string>

#include "base/crypto.h"
#include "selfupdate/manifest.h"

namespace corvalet::testing {

struct TestPublisher {
    std::string secret = base::randomBytes(32);

    std::string publicKey() const { return base::ed25519PublicKey(secret).value(); }
    std::string publicKeyBase64() const { return base::base64Encode(publicKey()); }

    // The manifest's signature over its normal form, in Base64.
    std::string sign(const selfupdate::Latest& latest) const {
        return base::base64Encode(base::ed25519Sign(secret, selfupdate::SignedMessage(latest)).value());
    }

    // A manifest parsed from its fields and signed, as a host serves it; one whose file is a
    // ".deb" is the Linux client's.
    nlohmann::json manifest(const std::string& version, const std::string& url, const std::string& digest,
                            const std::string& notes = "修复若干问题") const {
        const auto package = url.ends_with(".deb") ? selfupdate::Package::LinuxDeb : selfupdate::Package::WindowsSetup;
        selfupdate::Latest m =
            selfupdate::Parse(
                nlohmann::json{{"version", version}, {"url", url}, {"sha256", digest}, {"notes", notes}}.dump(),
                package)
                .value();
        m.Sig = sign(m);
        return nlohmann::json(m);
    }

    // The parsed, verified manifest.
    selfupdate::Latest verified(const std::string& version, const std::string& url, const std::string& digest) const {
        selfupdate::Latest m = selfupdate::Parse(manifest(version, url, digest).dump()).value();
        if (!selfupdate::Verify(m, publicKey())) throw std::runtime_error("test manifest does not verify");
        return m;
    }
};

}  // namespace corvalet::testing
