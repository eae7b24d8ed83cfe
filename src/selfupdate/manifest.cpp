/*
 * Turns the bytes of an update manifest into a checked Latest, tests its signature and compares
 * release numbers. Parse brings version, address and digest into one normal form, and
 * SignedMessage builds its text from the fields as they then stand, so Parse has to run before
 * Verify and the signer has to sign the same normal forms. A parsed manifest starts out
 * unverified, and a successful Verify sets the mark.
 */
#include "selfupdate/manifest.h"

#include <array>
#include <cctype>

#include "base/crypto.h"
#include "selfupdate/unicode_text.h"
#include "selfupdate/web_address.h"

namespace corvalet::selfupdate {

namespace {

// First line of the signed text. Changing it makes every signature issued with the old value fail.
constexpr const char* kSignedPrefix = "corvalet-update-v1";

std::string dropV(std::string text) {
    if (!text.empty() && text.front() == 'v') text.erase(0, 1);
    return text;
}

// The three numbers of major.minor.patch (1 to 4 ASCII digits each), or none.
std::optional<std::array<int, 3>> versionParts(std::string_view text) {
    std::array<int, 3> parts{};
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        std::size_t start = i;
        int value = 0;
        // Digits past the fourth are counted but not added up: a long run of them is refused
        // below and must not overflow on the way there.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (i - start < 4) value = value * 10 + (text[i] - '0');
        }
        std::size_t digits = i - start;
        // "1.20.3" gives {1, 20, 3}, while "1..3" (no digit) and "1.12345.0" (five digits) give
        // none. Leading zeros pass, so "1.02.0" equals "1.2.0".
        if (digits < 1 || digits > 4) return std::nullopt;
        parts[k] = value;
        if (k < 2) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return parts;
}

// Trimming comes before the "v" is dropped: " v1.2.3" is a release, "v 1.2.3" is not.
std::optional<std::array<int, 3>> releaseParts(std::string_view version) {
    return versionParts(dropV(trimSpace(version)));
}

bool isHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        // The cast keeps bytes above 0x7F from reaching isxdigit as negative values, which is
        // undefined behaviour.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A member that must be text when present.
base::Result<std::string> textMember(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    // A missing or null member becomes empty text. Parse's later checks then refuse an empty
    // version, address or digest, while empty notes and an empty signature pass.
    if (it == doc.end() || it->is_null()) return std::string();
    if (!it->is_string())
        return base::fail(base::errorf("json: cannot unmarshal %s into field \"%s\" of type string",
                                       {std::string(it->type_name()), key}));
    return it->get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& j, const Latest& latest) {
    j = nlohmann::json{
        {"version", latest.Version}, {"url", latest.URL}, {"sha256", latest.SHA256}, {"notes", latest.Notes}};
    if (!latest.Sig.empty()) j["sig"] = latest.Sig;
}

std::string_view manifestPath(Package package) {
    return package == Package::LinuxDeb ? "/client/linux/latest.json" : "/client/latest.json";
}

std::string_view packageSuffix(Package package) { return package == Package::LinuxDeb ? ".deb" : ".exe"; }

base::Result<Latest> Parse(std::string_view bytes, Package package) {
    // With exceptions turned off, malformed input comes back as a discarded value, tested next.
    nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) return base::fail("invalid JSON in the update manifest");
    if (!doc.is_object())
        return base::fail(base::errorf("json: cannot unmarshal %s into a manifest", {std::string(doc.type_name())}));
    Latest m;
    m.Version = CV_TRY(textMember(doc, "version"));
    m.URL = CV_TRY(textMember(doc, "url"));
    m.SHA256 = CV_TRY(textMember(doc, "sha256"));
    m.Notes = CV_TRY(textMember(doc, "notes"));
    m.Sig = CV_TRY(textMember(doc, "sig"));

    std::string version = trimSpace(m.Version);
    if (!versionParts(dropV(version))) return base::fail(base::errorf("版本号格式不对：%q", {version}));
    // Stored without the "v": "v1.2.3" is signed and compared as "1.2.3".
    m.Version = dropV(version);

    auto address = parseWebAddress(trimSpace(m.URL));
    if (!address || !isPlainHttps(*address)) return base::fail("下载地址必须是 https");
    const std::string_view suffix = packageSuffix(package);
    // The lower-case copy serves this comparison alone, so "Setup.EXE" passes and the address
    // keeps its own spelling.
    if (!lower(address->path).ends_with(suffix)) return base::fail(base::errorf("下载地址不是 %s 安装包", {suffix}));
    m.URL = address->text();

    std::string digest = trimSpace(m.SHA256);
    if (!isHexDigest(digest)) return base::fail("sha256 格式不对");
    // The signed text holds the digest in lower case, whatever case the manifest used.
    m.SHA256 = lower(digest);

    m.Sig = trimSpace(m.Sig);
    m.verified = false;
    // Cutting the notes cannot spoil the signature, because SignedMessage leaves them out.
    if (countChars(m.Notes) > kMaxNotesChars) m.Notes = firstChars(m.Notes, kMaxNotesChars);
    return m;
}

std::string SignedMessage(const Latest& latest) {
    return std::string(kSignedPrefix) + "\n" + latest.Version + "\n" + latest.SHA256 + "\n" + latest.URL;
}

base::Status Verify(Latest& latest, std::string_view publicKey) {
    // Cleared first, so that each failing return below leaves the manifest unverified, even one
    // that had passed before.
    latest.verified = false;
    if (latest.Sig.empty()) return base::fail(kUnsigned);
    if (publicKey.size() != 32) return base::fail(base::errorf("%w（没有可用的公钥）", {base::Error(kBadSignature)}));
    auto sig = base::base64Decode(latest.Sig);
    // An Ed25519 signature is 64 bytes long; undecodable Base64 and a wrong length give the same
    // error as a failed check.
    if (!sig || sig->size() != 64) return base::fail(kBadSignature);
    if (!base::ed25519Verify(publicKey, SignedMessage(latest), *sig)) return base::fail(kBadSignature);
    latest.verified = true;
    return {};
}

base::Result<std::string> decodePublicKey(std::string_view text) {
    auto key = base::base64Decode(trimSpace(text));
    if (!key || key->size() != 32) return base::fail(kBadBuiltinKey);
    return *key;
}

bool IsRelease(std::string_view version) { return releaseParts(version).has_value(); }

bool Newer(std::string_view current, std::string_view candidate) {
    auto cur = releaseParts(current);
    auto cand = releaseParts(candidate);
    if (!cur || !cand) return false;
    // Arrays compare number by number from the left: 1.10.0 is above 1.9.9 because 10 > 9, which a
    // text comparison would get wrong. Equal versions are not newer.
    return *cand > *cur;
}

}  // namespace corvalet::selfupdate
