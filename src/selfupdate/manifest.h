#pragma once
// The update manifest the service publishes on each host: the newest version, where its setup
// program lies, that program's SHA-256 and the release notes, signed with Ed25519. Only a
// manifest that passed Verify may lead to a download.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvalet::selfupdate {

inline constexpr const char* kUnsigned = "更新信息没有签名，已忽略";
inline constexpr const char* kBadSignature = "更新信息签名校验失败，已忽略";
inline constexpr const char* kBadBuiltinKey = "内置的更新公钥格式不对";
inline constexpr std::size_t kMaxNotesChars = 4000;

// What a manifest offers, by the system the client runs on: Windows reads "/client/latest.json"
// and its setup program (".exe"); Linux reads a manifest of its own whose file is the client's
// package (".deb"), so that a Linux client never fetches a Windows file.
enum class Package { WindowsSetup, LinuxDeb };
#ifdef _WIN32
inline constexpr Package kHostPackage = Package::WindowsSetup;
#else
inline constexpr Package kHostPackage = Package::LinuxDeb;
#endif
// The manifest's path on each update host.
std::string_view manifestPath(Package package);
// The file name ending the manifest's address must have (".exe" or ".deb").
std::string_view packageSuffix(Package package);

struct Latest {
    std::string Version;
    std::string URL;
    std::string SHA256;
    std::string Notes;
    std::string Sig;

    // Set only by a successful Verify; a copy keeps it, a changed field does not clear it, so
    // callers verify right before they act.
    bool Verified() const { return verified; }

private:
    bool verified = false;
    friend base::Status Verify(Latest& latest, std::string_view publicKey);
    friend base::Result<Latest> Parse(std::string_view bytes, Package package);
};

// "version", "url", "sha256", "notes" and "sig" (left out when empty).
void to_json(nlohmann::json& j, const Latest& latest);

// Reads and checks a manifest; the values come out in their normal form (see the rules in the
// implementation). Other keys are ignored. The address must name a file of the given kind
// ("下载地址不是 .exe 安装包" / "下载地址不是 .deb 安装包").
base::Result<Latest> Parse(std::string_view bytes, Package package = Package::WindowsSetup);

// The bytes the signature covers: "corvalet-update-v1", version, digest and URL, one per line,
// without a final line feed. The notes are not signed.
std::string SignedMessage(const Latest& latest);

// Checks the signature with the 32-byte public key and marks the manifest verified.
base::Status Verify(Latest& latest, std::string_view publicKey);

// The 32 key bytes of Base64 text (white space around it ignored); kBadBuiltinKey otherwise.
base::Result<std::string> decodePublicKey(std::string_view text);

// major.minor.patch, each 1 to 4 ASCII digits, after trimming and one leading "v" dropped.
bool IsRelease(std::string_view version);
// The candidate is a higher release than the current one; false when either is not a release.
bool Newer(std::string_view current, std::string_view candidate);

}  // namespace corvalet::selfupdate
