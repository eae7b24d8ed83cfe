#pragma once
// SHA-256, Ed25519 signature checks, secure random bytes, hex and Base64, over libgcrypt.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvalet::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal of the SHA-256 of the bytes (64 characters).
std::string sha256Hex(std::string_view bytes);

// Incremental SHA-256 for large files and downloads.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    void* handle_;
};

// HMAC-SHA256 of the message under the key. Fails only when the library cannot make one.
Result<Sha256Digest> hmacSha256(std::string_view key, std::string_view message);

// True only for a valid Ed25519 signature (64 bytes) of the message by the public key (32 bytes).
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Bytes from the system's cryptographically secure source.
std::string randomBytes(std::size_t count);
// Unpredictable bytes for names and nonces that need no secrecy (temporary file names): libgcrypt's
// nonce generator, a small fraction of the cost of randomBytes and without draining its pool.
std::string nonceBytes(std::size_t count);

std::string hexEncode(std::string_view bytes);
Result<std::string> hexDecode(std::string_view hex);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; whitespace is not accepted.
Result<std::string> base64Decode(std::string_view text);

// Sets libgcrypt up once per process; every function above calls it.
void ensureCryptoReady();

}  // namespace corvalet::base

namespace corvalet::base {
// Signing, for the test service and tools that make signed manifests; the client only verifies.
Result<std::string> ed25519PublicKey(std::string_view secretKey);
Result<std::string> ed25519Sign(std::string_view secretKey, std::string_view message);
}  // namespace corvalet::base
