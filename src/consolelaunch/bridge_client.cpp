#include "consolelaunch/bridge_client.h"

#include "account/local_secret.h"
#include "base/atomic_file.h"
#include "consolelaunch/proof.h"
#include "consolelaunch/records.h"
#include "platform/loopback_http_client.h"

namespace corvalet::consolelaunch {

namespace {

// The status answer is made from what the client holds in memory: a client that takes longer
// is stuck, and the diagnosis then goes on without it.
constexpr auto kStatusLimit = std::chrono::seconds(5);

}  // namespace

std::optional<BridgeAnswer> askBridge(const base::Context& token, const std::filesystem::path& dataDir,
                                      std::string_view route, std::string body, std::chrono::milliseconds timeout) {
    auto sealed = base::readFileIfExists(dataDir / kDiscoveryFile);
    if (!sealed || !*sealed) return std::nullopt;
    auto plain = account::OpenLocalSecret(**sealed, account::kEndpointFilePurpose);
    if (!plain) return std::nullopt;
    auto discovery = decodeDiscovery(*plain);
    if (!discovery || !validDiscovery(*discovery)) return std::nullopt;

    platform::HttpClientOptions options;
    options.timeout = timeout;
    options.redirects = platform::RedirectPolicy::Never;
    options.maxBodyBytes = 32768;
    options.proxyFromEnvironment = false;
    auto client = platform::makeLoopbackHttpClient(options);
    platform::HttpRequest req;
    req.method = "POST";
    req.url = discovery->URL + std::string(route);
    // The token never goes on the wire: whoever listens on the port may not be the client that
    // wrote the discovery file (see proof.h).
    RequestProof proof{.nonce = newNonce()};
    proof.mac = requestMac(discovery->Token, proof.nonce);
    req.headers = {{"Authorization", authorizationValue(proof)}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    auto res = client->send(token, req);
    if (!res) return std::nullopt;
    // Nothing of an answer is believed, not even its status, before it proves that it comes
    // from the bridge that holds the token and was made for this request.
    if (!sameMac(res->header(kAnswerProofHeader), answerMac(discovery->Token, proof.nonce, res->status, res->body))) {
        return std::nullopt;
    }
    return BridgeAnswer{res->status, std::move(res->body)};
}

std::optional<std::string> RequestStatus(const base::Context& token, const std::filesystem::path& dataDir) {
    auto answer = askBridge(token, dataDir, kStatusRoute, {}, kStatusLimit);
    if (!answer || answer->status != 200) return std::nullopt;
    return std::move(answer->body);
}

}  // namespace corvalet::consolelaunch
