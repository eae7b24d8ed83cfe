// The files of the download mirror: the two install scripts (written the way the vendors' scripts
// set their download base, so that the client's rewriting finds the line it looks for) and the
// release files they download. The vendors' stand-in serves the same files.

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "mirror_api.h"
#include "toolinstall/native.h"

namespace corvalet::sim {

std::string releaseBytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<char>(x >> 24);
    }
    if (size >= 2) out.replace(0, 2, "MZ");
    return out;
}

namespace {

std::string claudeScript() {
    return "[CmdletBinding()]\n"
           "param(\n"
           "    [Parameter(Position = 0)]\n"
           "    [string]$Target = 'latest'\n"
           ")\n"
           "$ErrorActionPreference = 'Stop'\n"
           "$DOWNLOAD_BASE_URL = \"" + toolinstall::relayToolFor("claude-code")->officialBase + "\"\n"
           "$platform = 'win32-x64'\n"
           "if ($Target -eq 'latest' -or $Target -eq 'stable') {\n"
           "    $version = (Invoke-RestMethod -Uri \"$DOWNLOAD_BASE_URL/latest\").ToString().Trim()\n"
           "} else {\n"
           "    $version = $Target\n"
           "}\n"
           "$manifest = Invoke-RestMethod -Uri \"$DOWNLOAD_BASE_URL/$version/manifest.json\"\n"
           "$checksum = $manifest.platforms.$platform.checksum\n"
           "$dir = Join-Path $env:USERPROFILE '.claude\\downloads'\n"
           "New-Item -ItemType Directory -Force -Path $dir | Out-Null\n"
           "$binary = Join-Path $dir \"claude-$version-$platform.exe\"\n"
           "Invoke-WebRequest -Uri \"$DOWNLOAD_BASE_URL/$version/$platform/claude.exe\" -OutFile $binary\n"
           "if ((Get-FileHash -Path $binary -Algorithm SHA256).Hash.ToLower() -ne $checksum) {\n"
           "    throw 'Checksum verification failed'\n"
           "}\n"
           "& $binary install $Target\n"
           "Remove-Item -Force $binary\n";
}

std::string codexScript() {
    return "param(\n"
           "    [string]$Release = 'latest'\n"
           ")\n"
           "$ErrorActionPreference = 'Stop'\n"
           "$ReleasesBaseUri = \"" + toolinstall::relayToolFor("codex")->officialBase + "\"\n"
           "if ($Release -eq 'latest') {\n"
           "    $tag = (Invoke-RestMethod -Uri \"$ReleasesBaseUri/channels/latest\").tag_name\n"
           "} else {\n"
           "    $tag = \"rust-v$Release\"\n"
           "}\n"
           "$asset = 'codex-x86_64-pc-windows-msvc.exe'\n"
           "$dir = Join-Path $env:LOCALAPPDATA 'Programs\\Codex\\bin'\n"
           "New-Item -ItemType Directory -Force -Path $dir | Out-Null\n"
           "$exe = Join-Path $dir 'codex.exe'\n"
           "Invoke-WebRequest -Uri \"$ReleasesBaseUri/releases/$tag/$asset\" -OutFile $exe\n"
           "$expected = (Invoke-RestMethod -Uri \"$ReleasesBaseUri/releases/$tag/$asset.sha256\").ToString().Trim()\n"
           "if ((Get-FileHash -Path $exe -Algorithm SHA256).Hash.ToLower() -ne $expected) {\n"
           "    throw 'Checksum verification failed'\n"
           "}\n";
}

}  // namespace

MirrorFile makeMirrorFile(std::string body, std::string contentType) {
    MirrorFile f;
    f.sha256 = base::sha256Hex(body);
    f.etag = "\"" + f.sha256.substr(0, 16) + "\"";
    f.lastModified = "Wed, 01 Oct 2025 08:00:00 GMT";
    f.body = std::move(body);
    f.contentType = std::move(contentType);
    return f;
}

void seedMirrorFiles(MirrorState& mirror) {
    const std::string claude = "/claude-code-releases/";
    const std::string exe = releaseBytes(3u * 1024 * 1024 + 4099, 7);
    nlohmann::json manifest = {
        {"version", kClaudeVersion},
        {"platforms", {{"win32-x64", {{"checksum", base::sha256Hex(exe)}, {"size", exe.size()}}}}}};
    mirror.files[claude + "bootstrap.ps1"] = makeMirrorFile(claudeScript(), "text/plain; charset=utf-8");
    mirror.files[claude + "latest"] = makeMirrorFile(std::string(kClaudeVersion) + "\n", "text/plain; charset=utf-8");
    mirror.files[claude + kClaudeVersion + "/manifest.json"] = makeMirrorFile(manifest.dump(2), "application/json");
    mirror.files[claude + kClaudeVersion + "/win32-x64/claude.exe"] = makeMirrorFile(exe, "application/octet-stream");

    const std::string codex = "/codex/";
    const std::string tag = std::string("rust-v") + kCodexVersion;
    const std::string asset = codex + "releases/" + tag + "/codex-x86_64-pc-windows-msvc.exe";
    const std::string codexExe = releaseBytes(2u * 1024 * 1024 + 513, 11);
    mirror.files[codex + "install.ps1"] = makeMirrorFile(codexScript(), "text/plain; charset=utf-8");
    mirror.files[codex + "channels/latest"] = makeMirrorFile(nlohmann::json{{"tag_name", tag}}.dump(), "application/json");
    mirror.files[asset] = makeMirrorFile(codexExe, "application/octet-stream");
    mirror.files[asset + ".sha256"] = makeMirrorFile(base::sha256Hex(codexExe) + "\n", "text/plain");
}

}  // namespace corvalet::sim
