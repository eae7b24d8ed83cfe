#include "account/local_secret.h"

#include <gcrypt.h>

#include "account/protect_key_linux.h"
#include "base/crypto.h"

namespace corvalet::account {
namespace {

// Layout of a sealed value: magic, 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag.
// The magic is also the associated data, so a value of another format never opens.
constexpr std::string_view kMagic = "CVS1";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherHandle {
    gcry_cipher_hd_t hd = nullptr;
    ~CipherHandle() {
        if (hd) gcry_cipher_close(hd);
    }
};

base::Error gcryError(std::string_view what, gcry_error_t err) {
    return base::errorf("%s: %s", {what, gcry_strerror(err)});
}

base::Result<void> openCipher(CipherHandle& c, const std::string& key, std::string_view nonce) {
    base::ensureCryptoReady();
    if (auto err = gcry_cipher_open(&c.hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE))
        return base::fail(gcryError("cipher", err));
    if (auto err = gcry_cipher_setkey(c.hd, key.data(), key.size())) return base::fail(gcryError("cipher key", err));
    if (auto err = gcry_cipher_setiv(c.hd, nonce.data(), nonce.size())) return base::fail(gcryError("cipher nonce", err));
    if (auto err = gcry_cipher_authenticate(c.hd, kMagic.data(), kMagic.size()))
        return base::fail(gcryError("cipher", err));
    return {};
}

}  // namespace

base::Result<std::string> protect(std::string_view plain) {
    if (plain.empty()) return base::fail("empty");
    std::string key = CV_TRY(loadOrCreateProtectKey());
    std::string nonce = base::randomBytes(kNonceSize);
    if (nonce.size() != kNonceSize) return base::fail("no random source");
    CipherHandle c;
    CV_TRY_STATUS(openCipher(c, key, nonce));
    std::string out;
    out.reserve(kMagic.size() + kNonceSize + plain.size() + kTagSize);
    out.append(kMagic).append(nonce);
    std::size_t bodyAt = out.size();
    out.resize(bodyAt + plain.size());
    if (auto err = gcry_cipher_encrypt(c.hd, out.data() + bodyAt, plain.size(), plain.data(), plain.size()))
        return base::fail(gcryError("encrypt", err));
    char tag[kTagSize];
    if (auto err = gcry_cipher_gettag(c.hd, tag, kTagSize)) return base::fail(gcryError("encrypt", err));
    out.append(tag, kTagSize);
    return out;
}

base::Result<std::string> unprotect(std::string_view sealed) {
    if (sealed.empty()) return base::fail("empty");
    if (sealed.size() < kMagic.size() + kNonceSize + kTagSize || sealed.substr(0, kMagic.size()) != kMagic)
        return base::fail("the protected data is not in a known format");
    std::string key = CV_TRY(loadOrCreateProtectKey());
    std::string_view nonce = sealed.substr(kMagic.size(), kNonceSize);
    std::string_view body = sealed.substr(kMagic.size() + kNonceSize, sealed.size() - kMagic.size() - kNonceSize - kTagSize);
    std::string_view tag = sealed.substr(sealed.size() - kTagSize);
    CipherHandle c;
    CV_TRY_STATUS(openCipher(c, key, nonce));
    std::string plain(body.size(), '\0');
    if (auto err = gcry_cipher_decrypt(c.hd, plain.data(), plain.size(), body.data(), body.size()))
        return base::fail(gcryError("decrypt", err));
    if (gcry_cipher_checktag(c.hd, tag.data(), tag.size()) != 0) {
        return base::fail("the protected data was made for another user or is damaged");
    }
    return plain;
}

}  // namespace corvalet::account
