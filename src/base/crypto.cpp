/*
 * Wraps libgcrypt for SHA-256, HMAC-SHA256, Ed25519 and random bytes, and adds its own hex and
 * base64 coders. The library needs a one-time setup before use, so the free functions that call it
 * run that first, while the Sha256 class does so in its constructor and its other methods rely on
 * it. Keys, messages and digests travel as raw bytes; text forms come from the coders. A signature
 * is 64 bytes, r followed by s, and signing and verifying share that layout.
 */
#include "base/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <mutex>

namespace corvalet::base {

void ensureCryptoReady() {
    static std::once_flag once;
    // The order matters: gcry_check_version sets up the library's internals and must come first,
    // and secure memory has to be switched off before initialisation is declared finished. Threads
    // that arrive meanwhile wait in call_once until the setup is complete.
    std::call_once(once, [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

Sha256Digest sha256(std::string_view bytes) {
    ensureCryptoReady();
    Sha256Digest out{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), bytes.data(), bytes.size());
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    auto d = sha256(bytes);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256::Sha256() : handle_(nullptr) {
    ensureCryptoReady();
    gcry_md_hd_t hd = nullptr;
    gcry_md_open(&hd, GCRY_MD_SHA256, 0);
    handle_ = hd;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(handle_)); }

void Sha256::update(std::string_view bytes) {
    gcry_md_write(static_cast<gcry_md_hd_t>(handle_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    auto* hd = static_cast<gcry_md_hd_t>(handle_);
    // Reading finalises the hash, so no update() may follow. The returned pointer belongs to the
    // handle, hence the copy.
    const unsigned char* d = gcry_md_read(hd, GCRY_MD_SHA256);
    std::copy(d, d + out.size(), out.begin());
    return out;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    ensureCryptoReady();
    // Checked before anything is built, because the signature is split below at byte 32 into two
    // fixed 32-byte halves.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    // Null from the start: the && chain stops at the first failed build, and releasing a null
    // expression does nothing, so one cleanup path serves both outcomes.
    gcry_sexp_t key = nullptr, sig = nullptr, data = nullptr;
    bool ok = false;
    if (gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                        static_cast<int>(publicKey.size()), publicKey.data()) == 0 &&
        gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) == 0 &&
        gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) == 0) {
        ok = gcry_pk_verify(sig, data, key) == 0;
    }
    gcry_sexp_release(key);
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    return ok;
}

Result<Sha256Digest> hmacSha256(std::string_view key, std::string_view message) {
    ensureCryptoReady();
    gcry_md_hd_t hd = nullptr;
    if (gcry_md_open(&hd, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) return fail("HMAC-SHA256 unavailable");
    Sha256Digest out{};
    bool ok = gcry_md_setkey(hd, key.data(), key.size()) == 0;
    if (ok) {
        gcry_md_write(hd, message.data(), message.size());
        const unsigned char* d = gcry_md_read(hd, GCRY_MD_SHA256);
        ok = d != nullptr;
        // Must happen before the close, which frees the buffer d points into.
        if (ok) std::copy(d, d + out.size(), out.begin());
    }
    gcry_md_close(hd);
    if (!ok) return fail("HMAC-SHA256 unavailable");
    return out;
}

std::string randomBytes(std::size_t count) {
    ensureCryptoReady();
    std::string out(count, '\0');
    // Strong randomness, the level suited to key material, unlike nonceBytes.
    gcry_randomize(out.data(), count, GCRY_STRONG_RANDOM);
    return out;
}

std::string nonceBytes(std::size_t count) {
    ensureCryptoReady();
    std::string out(count, '\0');
    // Meant for values that must not repeat, such as the random suffixes of temporary files, not
    // for keys.
    gcry_create_nonce(out.data(), count);
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: with a signed char, 0xAB >> 4 would be a negative index. Here it
    // gives 10 and 11, so "ab".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Result<std::string> hexDecode(std::string_view hex) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The even length guarantees that hex[i + 1] exists in the loop. Empty input passes and gives
    // an empty string.
    if (hex.size() % 2) return fail("invalid hex: odd length");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid hex digit");
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += kB64[v >> 6 & 63];
        out += kB64[v & 63];
    }
    // One or two bytes are left, padded with zero bits. "M" (0x4D) gives v = 0x4D0000, digits 19
    // and 16, so "TQ==".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kB64[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4) return fail("illegal base64 data: length");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = val(text[i]), b = val(text[i + 1]);
        // Padding becomes -2 only in the last group. An equals sign anywhere else goes through
        // val, yields -1 and is refused, as are spaces and line breaks.
        int c = text[i + 2] == '=' && last ? -2 : val(text[i + 2]);
        int d = text[i + 3] == '=' && last ? -2 : val(text[i + 3]);
        // The last test refuses a group such as "AB=C", where a digit follows padding.
        if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return fail("illegal base64 data");
        unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12;
        if (c >= 0) v |= static_cast<unsigned>(c) << 6;
        if (d >= 0) v |= static_cast<unsigned>(d);
        out += static_cast<char>(v >> 16 & 255);
        // Each missing digit drops one output byte: "TQ==" yields one byte, a group with a single
        // equals sign two.
        if (c >= 0) out += static_cast<char>(v >> 8 & 255);
        if (d >= 0) out += static_cast<char>(v & 255);
    }
    return out;
}

}  // namespace corvalet::base

namespace corvalet::base {
namespace {

// The value of one named token of an S-expression, as bytes.
std::string sexpToken(gcry_sexp_t sexp, const char* name) {
    std::string out;
    if (gcry_sexp_t part = gcry_sexp_find_token(sexp, name, 0)) {
        std::size_t len = 0;
        // Element 0 is the token's own name, so the value is element 1. The data belongs to part
        // and is copied before the release; a missing token leaves the result empty.
        if (const char* data = gcry_sexp_nth_data(part, 1, &len)) out.assign(data, len);
        gcry_sexp_release(part);
    }
    return out;
}

}  // namespace

Result<std::string> ed25519PublicKey(std::string_view secretKey) {
    ensureCryptoReady();
    if (secretKey.size() != 32) return fail("ed25519: secret key must be 32 bytes");
    gcry_sexp_t key = nullptr;
    // libgcrypt derives the public point from the secret when asked for "q@eddsa".
    if (gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                        static_cast<int>(secretKey.size()), secretKey.data()) != 0)
        return fail("ed25519: build key");
    gcry_ctx_t ctx = nullptr;
    std::string q;
    if (gcry_mpi_ec_new(&ctx, key, nullptr) == 0) {
        // The final 1 asks for a copy, which is why qm is released separately from the context.
        if (gcry_mpi_t qm = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1)) {
            unsigned int nbits = 0;
            if (auto* p = static_cast<const unsigned char*>(gcry_mpi_get_opaque(qm, &nbits)))
                q.assign(reinterpret_cast<const char*>(p), (nbits + 7) / 8);
            gcry_mpi_release(qm);
        }
        gcry_ctx_release(ctx);
    }
    gcry_sexp_release(key);
    // Catches each failure since the key was built, because q is still empty then. A full key is
    // 256 bits, and (256 + 7) / 8 = 32.
    if (q.size() != 32) return fail("ed25519: cannot derive public key");
    return q;
}

Result<std::string> ed25519Sign(std::string_view secretKey, std::string_view message) {
    ensureCryptoReady();
    // The signing key below carries both q and d, so the public half is derived first. This call
    // also rejects a secret that is not 32 bytes long, before the fixed length 32 is used on it.
    std::string pub = CV_TRY(ed25519PublicKey(secretKey));
    gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
    std::string out;
    if (gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                        pub.data(), 32, secretKey.data()) == 0 &&
        gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) == 0 &&
        gcry_pk_sign(&sig, data, key) == 0) {
        std::string r = sexpToken(sig, "r"), s = sexpToken(sig, "s");
        // A half of any other length leaves out empty, which is reported as a failure after the
        // releases, so a caller gets 64 bytes or an error.
        if (r.size() == 32 && s.size() == 32) out = r + s;
    }
    gcry_sexp_release(key);
    gcry_sexp_release(data);
    gcry_sexp_release(sig);
    if (out.empty()) return fail("ed25519: signing failed");
    return out;
}

}  // namespace corvalet::base
