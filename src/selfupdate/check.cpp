/*
 * Walks the hosts in order, taking each through fetch, parse and verify, and moves on when a step
 * fails. The first verified manifest ends the walk even if its version is not newer, so later
 * hosts are not asked. Nothing is kept between calls.
 */
#include "selfupdate/check.h"

#include <chrono>

#include "base/log.h"

namespace corvalet::selfupdate {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxManifestBytes = 65536;

// Removes every trailing slash: "host//" becomes "host", and text of slashes alone becomes empty.
std::string withoutTrailingSlash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

base::Result<CheckResult> Checker::Check(const base::Context& ctx) const {
    // A bad key does not end the loop: it becomes every manifest's verification error.
    auto key = decodePublicKey(publicKey);
    std::shared_ptr<platform::HttpClient> http = client ? client : platform::makeHttpClient({.timeout = 10s});

    std::optional<base::Error> firstError;
    for (const auto& base : bases) {
        platform::HttpRequest request{.method = "GET",
                                      .url = withoutTrailingSlash(base) + std::string(manifestPath(package))};
        request.headers = {{"Accept", "application/json"}, {"User-Agent", "Corvalet-Desktop/" + currentVersion}};
        request.maxBodyBytes = kMaxManifestBytes;
        request.truncateBody = true;
        auto response = http->send(ctx, request);
        if (!response || response->status != 200) continue;
        auto manifest = Parse(response->body, package);
        if (!manifest) continue;
        base::Status verified = key ? Verify(*manifest, *key) : base::Status(base::fail(key.error()));
        // Braced initialisers run left to right, so Version is read before the manifest is moved
        // from; swapping them would break that.
        if (verified) return CheckResult{Newer(currentVersion, manifest->Version), std::move(*manifest)};
        base::logf("更新信息来自 %s，版本 %s：%v", {base, manifest->Version, verified.error()});
        if (!firstError) firstError = verified.error();
    }
    if (firstError) return base::fail(*firstError);
    // Also reached when bases is empty: newer is false and latest unset.
    return CheckResult{};
}

}  // namespace corvalet::selfupdate
