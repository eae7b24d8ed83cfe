#pragma once
// How corvalet-term and the terminal bridge show each other that they know the bridge's token
// without ever sending it. The discovery file can outlive the client that wrote it (a crash, a
// forced end, a logoff), and then any local program may listen on the port it names; so the
// token must not cross the wire, and an answer counts only when it proves knowledge of it.
//
// corvalet-term makes a fresh random nonce for each request and sends it with a MAC of the token
// over it. The bridge checks that MAC and signs its answer: a MAC of the token over the same
// nonce, the status and the exact body. A listener without the token can neither make a request
// the bridge accepts nor an answer corvalet-term accepts, and an answer recorded for one nonce
// is worth nothing for the next. One round trip; HMAC-SHA256 costs microseconds.

#include <optional>
#include <string>
#include <string_view>

namespace corvalet::consolelaunch {

// The "Authorization" scheme of a request and the header that carries the answer's proof.
inline constexpr std::string_view kProofScheme = "Corvalet-HMAC-SHA256";
inline constexpr const char* kAnswerProofHeader = "X-Corvalet-Proof";

struct RequestProof {
    std::string nonce;  // 64 lower-case hexadecimal characters
    std::string mac;    // 64 lower-case hexadecimal characters
};

// A fresh nonce (32 random bytes in hexadecimal).
std::string newNonce();

// The MAC a request with this nonce carries, in lower-case hexadecimal; empty when none can be
// made (which no peer accepts).
std::string requestMac(std::string_view token, std::string_view nonce);

// The MAC of an answer to the request with this nonce; empty when none can be made.
std::string answerMac(std::string_view token, std::string_view nonce, int status, std::string_view body);

// The "Authorization" value of a request: the scheme, a space, the nonce, ":" and the MAC.
std::string authorizationValue(const RequestProof& proof);

// The nonce and MAC of an "Authorization" value of exactly that form; nothing otherwise.
std::optional<RequestProof> parseAuthorization(std::string_view value);

// Whether the given MAC equals the expected one, in time that does not depend on where they
// differ. An empty expected MAC matches nothing.
bool sameMac(std::string_view given, std::string_view expected);

}  // namespace corvalet::consolelaunch
