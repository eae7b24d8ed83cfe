#include "account/local_secret.h"

#include <gcrypt.h>

#include "account/protect_key_linux.h"
#include "base/crypto.h"

namespace corvalet::account {
namespace {

// Layout of a sealed value: magic, 8-byte key identifier, 12-byte nonce, AES-256-GCM ciphertext,
// 16-byte tag. The associated data is the magic, the key identifier and the purpose label, so a
// value of another format or made for another file never opens.
//
// The key identifier tells "sealed with another key" (a launch that saw another XDG_DATA_HOME and
// so another key file) from "damaged": only the second makes the value useless, the first only
// means that its key is not the one at hand now.
//
// Earlier forms, still read: "CVS2" (magic, nonce, ciphertext, tag; associated data the magic and
// the purpose) and "CVS1", made before purposes were bound in (associated data the magic alone).
// Neither names its key, so a tag that does not verify cannot be told from a value sealed with
// another key: it is taken as the latter, and the value is kept.
constexpr std::string_view kMagic = "CVS3";
constexpr std::string_view kKeyNamelessMagic = "CVS2";
constexpr std::string_view kUnlabelledMagic = "CVS1";
constexpr std::size_t kMagicSize = 4;
constexpr std::size_t kKeyIdSize = 8;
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
    if (auto err = gcry_cipher_setiv(c.hd, nonce.data(), nonce.size()))
        return base::fail(gcryError("cipher nonce", err));
    if (auto err = gcry_cipher_authenticate(c.hd, associated.data(), associated.size()))
        return base::fail(gcryError("cipher", err));
    return {};
}

// The first bytes of a hash of the key under a label of its own: names the key without giving
// away anything that helps to find it.
std::string keyIdOf(const std::string& key) {
    auto digest = base::sha256("corvalet protect key id\n" + key);
    return std::string(reinterpret_cast<const char*>(digest.data()), kKeyIdSize);
}

// The header (magic and, in the current form, the key identifier) followed by the purpose label;
// the first form binds the magic alone.
std::string associatedData(std::string_view header, std::string_view purpose) {
    std::string out(header);
    if (header.substr(0, kMagicSize) != kUnlabelledMagic) out.append(purpose);
    return out;
}

std::unexpected<OpenError> openError(OpenFailure kind, base::Error error) {
    return std::unexpected(OpenError{kind, std::move(error)});
}

}  // namespace

std::vector<std::filesystem::path> protectionKeyFolders() {
    auto path = protectKeyPath();
    if (!path) return {};
    return {path->parent_path()};
}

base::Result<std::string> protect(std::string_view plain, std::string_view purpose) {
    if (plain.empty()) return base::fail("empty");
    std::string key = CV_TRY(loadOrCreateProtectKey());
    std::string nonce = base::randomBytes(kNonceSize);
    if (nonce.size() != kNonceSize) return base::fail("no random source");
    std::string header = std::string(kMagic) + keyIdOf(key);
    CipherHandle c;
    CV_TRY_STATUS(openCipher(c, key, nonce, associatedData(header, purpose)));
    std::string out;
    out.reserve(header.size() + kNonceSize + plain.size() + kTagSize);
    out.append(header).append(nonce);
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
    std::string_view magic = sealed.substr(0, kMagicSize);
    const bool current = magic == kMagic;
    if (!current && magic != kKeyNamelessMagic && magic != kUnlabelledMagic)
        return openError(OpenFailure::BadFormat, base::Error("the protected data is not in a known format"));
    const std::size_t headerSize = kMagicSize + (current ? kKeyIdSize : 0);
    if (sealed.size() < headerSize + kNonceSize + kTagSize)
        return openError(OpenFailure::BadFormat, base::Error("the protected data is not in a known format"));
    bool unlabelled = magic == kUnlabelledMagic;
    if (unlabelled && !acceptUnlabelled)
        return openError(OpenFailure::Rejected, base::Error("the protected data is not bound to its purpose"));
    // Only read: a key made here could never open what an earlier key sealed, and the missing
    // key may come back (another XDG_DATA_HOME for one launch, an unmounted home).
    auto key = readProtectKey();
    if (!key) return openError(OpenFailure::KeyUnavailable, std::move(key.error().error));
    std::string_view header = sealed.substr(0, headerSize);
    if (current && header.substr(kMagicSize) != keyIdOf(*key))
        return openError(OpenFailure::KeyUnavailable,
                         base::Error("the protected data was sealed with another key than the one at hand"));
    std::string_view nonce = sealed.substr(headerSize, kNonceSize);
    std::string_view body = sealed.substr(headerSize + kNonceSize, sealed.size() - headerSize - kNonceSize - kTagSize);
    std::string_view tag = sealed.substr(sealed.size() - kTagSize);
    CipherHandle c;
    if (auto ready = openCipher(c, *key, nonce, associatedData(header, purpose)); !ready)
        return openError(OpenFailure::KeyUnavailable, std::move(ready.error()));
    Opened opened{std::string(body.size(), '\0'), unlabelled, !current};
    if (auto err = gcry_cipher_decrypt(c.hd, opened.plain.data(), opened.plain.size(), body.data(), body.size()))
        return openError(OpenFailure::KeyUnavailable, gcryError("decrypt", err));
    if (gcry_cipher_checktag(c.hd, tag.data(), tag.size()) != 0) {
        // Made with this very key: damaged, or made for another file.
        if (current)
            return openError(OpenFailure::Rejected,
                             base::Error("the protected data was made for another purpose, or is damaged"));
        // An earlier form names no key: the value may be sound and its key elsewhere.
        return openError(OpenFailure::KeyUnavailable,
                         base::Error("the protected data does not open with the key at hand (another key, or damage)"));
    }
    return opened;
}

}  // namespace corvalet::account
