#include "account/local_secret.h"

#include <gcrypt.h>

#include "account/protect_key_linux.h"
#include "base/crypto.h"

namespace corvalet::account {
namespace {

// Layout of a sealed value: magic, 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag.
// The associated data is the magic followed by the purpose label, so a value of another format
// or made for another file never opens. Values of the first form ("CVS1") were made before
// purposes were bound in: their associated data is the magic alone.
constexpr std::string_view kMagic = "CVS2";
constexpr std::string_view kUnlabelledMagic = "CVS1";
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

base::Status openCipher(CipherHandle& c, const std::string& key, std::string_view nonce, std::string_view associated) {
    base::ensureCryptoReady();
    if (auto err = gcry_cipher_open(&c.hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE))
        return base::fail(gcryError("cipher", err));
    if (auto err = gcry_cipher_setkey(c.hd, key.data(), key.size())) return base::fail(gcryError("cipher key", err));
    if (auto err = gcry_cipher_setiv(c.hd, nonce.data(), nonce.size())) return base::fail(gcryError("cipher nonce", err));
    if (auto err = gcry_cipher_authenticate(c.hd, associated.data(), associated.size()))
        return base::fail(gcryError("cipher", err));
    return {};
}

std::string associatedData(std::string_view magic, std::string_view purpose) {
    std::string out(magic);
    if (magic == kMagic) out.append(purpose);
    return out;
}

std::unexpected<OpenError> openError(OpenFailure kind, base::Error error) {
    return std::unexpected(OpenError{kind, std::move(error)});
}

}  // namespace

base::Result<std::string> protect(std::string_view plain, std::string_view purpose) {
    if (plain.empty()) return base::fail("empty");
    std::string key = CV_TRY(loadOrCreateProtectKey());
    std::string nonce = base::randomBytes(kNonceSize);
    if (nonce.size() != kNonceSize) return base::fail("no random source");
    CipherHandle c;
    CV_TRY_STATUS(openCipher(c, key, nonce, associatedData(kMagic, purpose)));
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

std::expected<Opened, OpenError> openSealed(std::string_view sealed, std::string_view purpose, bool acceptUnlabelled) {
    if (sealed.empty()) return openError(OpenFailure::BadFormat, base::Error("empty"));
    std::string_view magic = sealed.substr(0, kMagic.size());
    if (sealed.size() < kMagic.size() + kNonceSize + kTagSize || (magic != kMagic && magic != kUnlabelledMagic))
        return openError(OpenFailure::BadFormat, base::Error("the protected data is not in a known format"));
    bool unlabelled = magic == kUnlabelledMagic;
    if (unlabelled && !acceptUnlabelled)
        return openError(OpenFailure::Rejected, base::Error("the protected data is not bound to its purpose"));
    // Only read: a key made here could never open what an earlier key sealed, and the missing
    // key may come back (another XDG_DATA_HOME for one launch, an unmounted home).
    auto key = readProtectKey();
    if (!key) return openError(OpenFailure::KeyUnavailable, std::move(key.error().error));
    std::string_view nonce = sealed.substr(kMagic.size(), kNonceSize);
    std::string_view body = sealed.substr(kMagic.size() + kNonceSize, sealed.size() - kMagic.size() - kNonceSize - kTagSize);
    std::string_view tag = sealed.substr(sealed.size() - kTagSize);
    CipherHandle c;
    if (auto ready = openCipher(c, *key, nonce, associatedData(magic, purpose)); !ready)
        return openError(OpenFailure::KeyUnavailable, std::move(ready.error()));
    Opened opened{std::string(body.size(), '\0'), unlabelled};
    if (auto err = gcry_cipher_decrypt(c.hd, opened.plain.data(), opened.plain.size(), body.data(), body.size()))
        return openError(OpenFailure::KeyUnavailable, gcryError("decrypt", err));
    if (gcry_cipher_checktag(c.hd, tag.data(), tag.size()) != 0)
        return openError(OpenFailure::Rejected,
                         base::Error("the protected data was made for another user or purpose, or is damaged"));
    return opened;
}

}  // namespace corvalet::account
