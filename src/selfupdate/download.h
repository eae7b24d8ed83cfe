#pragma once
// The setup program's download: from the manifest's address first, then from the same file name
// on the other hosts, into a ".part" file that is hashed while it is written and only renamed
// to its final name when its SHA-256 is the signed one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "selfupdate/manifest.h"

namespace corvalet::selfupdate {

// Largest setup program accepted: 300 MiB.
inline constexpr std::uint64_t kMaxInstallerBytes = 314572800;
inline constexpr const char* kTooLarge = "安装包太大，已放弃";

// "Corvalet-Setup-" + version + ".exe"; for the Linux package "Corvalet-" + version + ".deb".
std::string setupFileName(const std::string& version, Package package = Package::WindowsSetup);

struct DownloadOptions {
    // Empty: a client with an overall limit of 900 seconds.
    std::shared_ptr<platform::HttpClient> client;
    // The size limit; tests lower it.
    std::uint64_t maxBytes = kMaxInstallerBytes;
    // The kind of file, which names it in the folder.
    Package package = Package::WindowsSetup;
};

// Downloads the verified manifest's setup program into the folder, trying the mirrors made from
// the bases; returns the final file's path. A file already there with the right digest is
// returned without any request.
base::Result<std::filesystem::path> Download(const base::Context& ctx, const Latest& latest,
                                             const std::filesystem::path& folder, const std::vector<std::string>& bases,
                                             const DownloadOptions& options = {});

// The manifest's address, then "https://" + host + "/client/" + its last path element for each
// usable https base, without repeats.
std::vector<std::string> downloadCandidates(const std::string& manifestURL, const std::vector<std::string>& bases);

// The host (with port) of an address; empty when it does not parse or has none.
std::string hostOf(const std::string& url);

// The whole file's SHA-256 equals the digest (letter case ignored).
base::Result<bool> FileMatches(const std::filesystem::path& path, const std::string& digest);

}  // namespace corvalet::selfupdate
