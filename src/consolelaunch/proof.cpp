/*
 * Builds and checks the texts with which both ends prove they hold the token. A request is put
 * together by newNonce, requestMac and authorizationValue; parseAuthorization takes it apart
 * again, and the nonce it yields feeds both requestMac and answerMac. A MAC that cannot be made
 * travels as an empty string, which sameMac turns into a refusal.
 */
#include "consolelaunch/proof.h"

#include "base/crypto.h"
#include "consolelaunch/token_compare.h"

namespace corvalet::consolelaunch {

namespace {

// Two characters per byte: the 32-byte nonce and the 32-byte SHA-256 result both come to 64.
constexpr std::size_t kHexLength = 64;

// Each message starts with its own label, so that a request's MAC can never serve as an
// answer's, even for the same nonce.
std::string macHex(std::string_view token, const std::string& message) {
    auto mac = base::hmacSha256(token, message);
    if (!mac) return {};
    return base::hexEncode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
}

bool lowerHex(std::string_view text) {
    if (text.size() != kHexLength) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::string newNonce() { return base::hexEncode(base::nonceBytes(32)); }

std::string requestMac(std::string_view token, std::string_view nonce) {
    return macHex(token, "corvalet-bridge-request\n" + std::string(nonce));
}

std::string answerMac(std::string_view token, std::string_view nonce, int status, std::string_view body) {
    // The body goes last because it may hold line breaks itself; the decimal status and a
    // hexadecimal nonce have none, so the fields cannot run into each other.
    return macHex(token, "corvalet-bridge-answer\n" + std::string(nonce) + "\n" + std::to_string(status) + "\n" +
                             std::string(body));
}

std::string authorizationValue(const RequestProof& proof) {
    return std::string(kProofScheme) + " " + proof.nonce + ":" + proof.mac;
}

std::optional<RequestProof> parseAuthorization(std::string_view value) {
    // The length test comes before the index, which keeps the later fixed offsets in range: 20 + 1
    // + 64 + 1 + 64 = 150 characters.
    if (!value.starts_with(kProofScheme) || value.size() != kProofScheme.size() + 1 + kHexLength + 1 + kHexLength ||
        value[kProofScheme.size()] != ' ') {
        return std::nullopt;
    }
    std::string_view rest = value.substr(kProofScheme.size() + 1);
    std::string_view nonce = rest.substr(0, kHexLength), mac = rest.substr(kHexLength + 1);
    // Of the 129 characters left, 0 to 63 are the nonce, 64 the colon and 65 to 128 the MAC.
    if (rest[kHexLength] != ':' || !lowerHex(nonce) || !lowerHex(mac)) return std::nullopt;
    return RequestProof{std::string(nonce), std::string(mac)};
}

bool sameMac(std::string_view given, std::string_view expected) {
    return !expected.empty() && sameToken(given, expected);
}

}  // namespace corvalet::consolelaunch
