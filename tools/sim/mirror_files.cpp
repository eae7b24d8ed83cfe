// The files of the download mirror: the install scripts of both tools for both systems (written
// the way the vendors' scripts set their download base, so that the client's rewriting finds the
// line it looks for) and the release files they download. The vendors' stand-in serves the same
// files.

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "mirror_api.h"
#include "toolinstall/native.h"

namespace corvalet::sim {

namespace {

// Linear congruential generator modulo 2^32, so a seed gives the same bytes, and thus the same
// digest, on every run. Seed 7 steps to 1025555898, whose top byte is 0x3D.
std::string generatedBytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat soon; the lowest
        // byte would come round every 256 steps.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace

// The marker overwrites the first two bytes, so the length stays exactly as asked; a size below 2
// gets no marker.
std::string releaseBytes(std::size_t size, std::uint32_t seed) {
    std::string out = generatedBytes(size, seed);
    if (size >= 2) out.replace(0, 2, "MZ");
    return out;
}

// With a program, size is a minimum: 1000 bytes of program and a size of 4099 get 3099 bytes of
// filler, while a program already larger is kept whole and gets none.
std::string linuxReleaseBytes(const std::string& program, std::size_t size, std::uint32_t seed) {
    if (program.empty()) {
        std::string out = generatedBytes(size, seed);
        // The marker is written as two literals because a hex escape takes every hex digit that
        // follows, and the E of ELF is one.
        if (size >= 4)
            out.replace(0, 4,
                        "\x7f"
                        "ELF");
        return out;
    }
    // The loader reads only what the program's headers name, so bytes after its end change
    // nothing but its size and its digest.
    return program + generatedBytes(size > program.size() ? size - program.size() : 0, seed);
}

namespace {

// PowerShell installer for Claude Code. The URLs it builds must match the keys that
// seedMirrorFiles fills in: latest, VERSION/manifest.json and VERSION/win32-x64/claude.exe. Each
// URL adds its own slash after the base, so officialBase must not end in one. Get-FileHash gives
// upper-case digits, which are lowered to the form the manifest uses.
std::string claudeScript() {
    return "[CmdletBinding()]\n"
           "param(\n"
           "    [Parameter(Position = 0)]\n"
           "    [string]$Target = 'latest'\n"
           ")\n"
           "$ErrorActionPreference = 'Stop'\n"
           "$DOWNLOAD_BASE_URL = \"" +
           toolinstall::relayToolFor("claude-code")->officialBase +
           "\"\n"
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

// PowerShell installer for Codex. "latest" is looked up as the tag_name of channels/latest, while
// a given release such as 0.46.0 becomes rust-v0.46.0 without a lookup; both ways must lead to the
// same tag directory in seedMirrorFiles. The expected digest comes from the file beside the
// program, and Trim removes its line end.
std::string codexScript() {
    return "param(\n"
           "    [string]$Release = 'latest'\n"
           ")\n"
           "$ErrorActionPreference = 'Stop'\n"
           "$ReleasesBaseUri = \"" +
           toolinstall::relayToolFor("codex")->officialBase +
           "\"\n"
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

// Claude Code's shell install script as the vendor's documentation pipes it into bash: the
// target as its one argument, the release base in GCS_BUCKET, the program fetched by curl and
// checked against the manifest. Where the vendor's script hands over to the downloaded
// program's own "install" step, this one does what that step does: the program into
// ~/.local/share/claude/versions, linked from ~/.local/bin/claude. The program is the tools'
// stand-in, which answers --version from the file beside the name it was started by.
std::string claudeShellScript() {
    // The checksum is read without a JSON parser: tr joins the indented manifest into one line,
    // and sed takes the 64 lower-case hex digits within the braces of the platform's own entry, so
    // the Windows digest cannot be picked up instead. If the manifest's layout changes so that the
    // entry holds a nested object before the checksum, nothing matches and the script stops with
    // "not found in manifest". "stable" and an empty target both mean the version in latest.
    return "#!/bin/bash\n"
           "set -e\n"
           "TARGET=\"$1\"\n"
           "if [[ -n \"$TARGET\" ]] && [[ ! \"$TARGET\" =~ ^(stable|latest|[0-9]+\\.[0-9]+\\.[0-9]+(-[^[:space:]]+)?)$ "
           "]]; then\n"
           "    echo \"Usage: $0 [stable|latest|VERSION]\" >&2\n"
           "    exit 1\n"
           "fi\n"
           "GCS_BUCKET=\"" +
           toolinstall::relayToolFor("claude-code")->officialBase +
           "\"\n"
           "DOWNLOAD_DIR=\"$HOME/.claude/downloads\"\n"
           "platform=\"linux-x64\"\n"
           "if [ -z \"$TARGET\" ] || [ \"$TARGET\" = latest ] || [ \"$TARGET\" = stable ]; then\n"
           "    version=$(curl -fsSL \"$GCS_BUCKET/latest\")\n"
           "else\n"
           "    version=\"$TARGET\"\n"
           "fi\n"
           "manifest=$(curl -fsSL \"$GCS_BUCKET/$version/manifest.json\")\n"
           "checksum=$(printf '%s' \"$manifest\" | tr -d ' \\n' | sed -n "
           "\"s/.*\\\"$platform\\\":{[^}]*\\\"checksum\\\":\\\"\\([0-9a-f]\\{64\\}\\)\\\".*/\\1/p\")\n"
           "if [ -z \"$checksum\" ]; then\n"
           "    echo \"Platform $platform not found in manifest\" >&2\n"
           "    exit 1\n"
           "fi\n"
           "mkdir -p \"$DOWNLOAD_DIR\"\n"
           "binary_path=\"$DOWNLOAD_DIR/claude-$version-$platform\"\n"
           "echo \"Downloading Claude Code $version...\"\n"
           "if ! curl -fsSL -o \"$binary_path\" \"$GCS_BUCKET/$version/$platform/claude\"; then\n"
           "    echo \"Download failed\" >&2\n"
           "    rm -f \"$binary_path\"\n"
           "    exit 1\n"
           "fi\n"
           "actual=$(sha256sum \"$binary_path\" | cut -d' ' -f1)\n"
           "if [ \"$actual\" != \"$checksum\" ]; then\n"
           "    echo \"Checksum verification failed\" >&2\n"
           "    rm -f \"$binary_path\"\n"
           "    exit 1\n"
           "fi\n"
           "chmod +x \"$binary_path\"\n"
           "echo \"Setting up Claude Code...\"\n"
           "mkdir -p \"$HOME/.local/share/claude/versions\" \"$HOME/.local/bin\"\n"
           "mv -f \"$binary_path\" \"$HOME/.local/share/claude/versions/$version\"\n"
           "ln -sfn \"$HOME/.local/share/claude/versions/$version\" \"$HOME/.local/bin/claude\"\n"
           "printf '%s (Claude Code)\\n' \"$version\" > \"$HOME/.local/bin/claude.version\"\n"
           "echo \"Claude Code $version successfully installed\"\n";
}

// Codex's shell install script: the release after --release, the release base in
// RELEASES_BASE_URL, the program and its .sha256 fetched by curl, then put into
// $CODEX_INSTALL_DIR (default ~/.local/bin).
std::string codexShellScript() {
    // The download goes to a temporary name in the target folder and is renamed to codex only once
    // its digest matches, so a failed check leaves an installed program untouched. With set -u,
    // --release without a value ends the script at $2. The digest is cut at the first space, so a
    // bare digest and the sha256sum form with a file name both work. ${tag#rust-v} turns
    // rust-v0.46.0 into 0.46.0 for the version file.
    return "#!/bin/sh\n"
           "set -eu\n"
           "RELEASE=latest\n"
           "while [ $# -gt 0 ]; do\n"
           "    case \"$1\" in\n"
           "        --release) RELEASE=\"$2\"; shift 2 ;;\n"
           "        *) echo \"Unknown argument: $1\" >&2; exit 1 ;;\n"
           "    esac\n"
           "done\n"
           "RELEASES_BASE_URL=\"" +
           toolinstall::relayToolFor("codex")->officialBase +
           "\"\n"
           "if [ \"$RELEASE\" = latest ]; then\n"
           "    tag=$(curl -fsSL \"$RELEASES_BASE_URL/channels/latest\" | sed -n 's/.*\"tag_name\" *: "
           "*\"\\([^\"]*\\)\".*/\\1/p')\n"
           "else\n"
           "    tag=\"rust-v$RELEASE\"\n"
           "fi\n"
           "asset=codex-x86_64-unknown-linux-musl\n"
           "dir=\"${CODEX_INSTALL_DIR:-$HOME/.local/bin}\"\n"
           "mkdir -p \"$dir\"\n"
           "tmp=\"$dir/.codex.download\"\n"
           "echo \"Downloading Codex ${tag#rust-v}...\"\n"
           "curl -fsSL -o \"$tmp\" \"$RELEASES_BASE_URL/releases/$tag/$asset\"\n"
           "expected=$(curl -fsSL \"$RELEASES_BASE_URL/releases/$tag/$asset.sha256\" | cut -d' ' -f1)\n"
           "actual=$(sha256sum \"$tmp\" | cut -d' ' -f1)\n"
           "if [ \"$actual\" != \"$expected\" ]; then\n"
           "    rm -f \"$tmp\"\n"
           "    echo \"Checksum verification failed\" >&2\n"
           "    exit 1\n"
           "fi\n"
           "chmod 755 \"$tmp\"\n"
           "mv -f \"$tmp\" \"$dir/codex\"\n"
           "printf 'codex-cli %s\\n' \"${tag#rust-v}\" > \"$dir/codex.version\"\n"
           "echo \"Codex ${tag#rust-v} installed to $dir/codex\"\n";
}

// An empty path and a file that cannot be opened both give an empty string, and linuxReleaseBytes
// then falls back to filler with an ELF marker.
std::string readProgram(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy the bytes as they are; formatted reading would skip whitespace
    // bytes and damage the program.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Derives digest and validators from the content, so the caller never supplies them. The digest
// has to be taken before body is moved into the result.
MirrorFile makeMirrorFile(std::string body, std::string contentType) {
    MirrorFile f;
    f.sha256 = base::sha256Hex(body);
    // The first 16 hex digits in quotes make a strong entity tag that follows the content, which
    // If-Range needs to match; fileAnswer weakens it only on demand.
    f.etag = "\"" + f.sha256.substr(0, 16) + "\"";
    // The same date for every file, so only the ETag tells two contents apart.
    f.lastModified = "Wed, 01 Oct 2025 08:00:00 GMT";
    f.body = std::move(body);
    f.contentType = std::move(contentType);
    return f;
}

// Fills mirror.files with both tools' releases; the caller guards the state, as main does with
// state.mu. A key is the path below the ticket and has to start with the tool's relay prefix, or
// serveMirror refuses it. Scripts, versions and file names here depend on each other: a renamed
// asset must change in its script as well. Entries already present under these keys are
// overwritten.
void seedMirrorFiles(MirrorState& mirror, const std::string& toolProgram) {
    const std::string program = readProgram(toolProgram);
    const std::string claude = "/claude-code-releases/";
    // 3145728 + 4099 = 3149827 bytes: the odd remainder keeps the end of the file off any round
    // block boundary.
    const std::string exe = releaseBytes(3u * 1024 * 1024 + 4099, 7);
    // Above the relay's 2 MiB as well, so that the Linux programs stream and resume too.
    const std::string linuxClaude = linuxReleaseBytes(program, 3u * 1024 * 1024 + 4099, 13);
    // Digests and sizes come from the very bytes served below, so the scripts' checks hold for
    // whatever program was given. The platform names must equal the $platform values in the two
    // Claude Code scripts.
    nlohmann::json manifest = {
        {"version", kClaudeVersion},
        {"platforms",
         {{"win32-x64", {{"checksum", base::sha256Hex(exe)}, {"size", exe.size()}}},
          {"linux-x64", {{"checksum", base::sha256Hex(linuxClaude)}, {"size", linuxClaude.size()}}}}}};
    mirror.files[claude + "bootstrap.ps1"] = makeMirrorFile(claudeScript(), "text/plain; charset=utf-8");
    // The line end is harmless to both scripts: Trim removes it in PowerShell and command
    // substitution in bash.
    mirror.files[claude + "latest"] = makeMirrorFile(std::string(kClaudeVersion) + "\n", "text/plain; charset=utf-8");
    // Indented by two spaces, which is why the shell script strips blanks and line ends before it
    // searches.
    mirror.files[claude + kClaudeVersion + "/manifest.json"] = makeMirrorFile(manifest.dump(2), "application/json");
    mirror.files[claude + kClaudeVersion + "/win32-x64/claude.exe"] = makeMirrorFile(exe, "application/octet-stream");
    mirror.files[claude + "bootstrap.sh"] = makeMirrorFile(claudeShellScript(), "text/plain; charset=utf-8");
    mirror.files[claude + kClaudeVersion + "/linux-x64/claude"] =
        makeMirrorFile(linuxClaude, "application/octet-stream");

    const std::string codex = "/codex/";
    // The scripts build this same tag from a version given by hand, so the prefix must agree with
    // theirs.
    const std::string tag = std::string("rust-v") + kCodexVersion;
    const std::string asset = codex + "releases/" + tag + "/codex-x86_64-pc-windows-msvc.exe";
    // 2097152 + 513 = 2097665 bytes, just over 2 MiB. The seed differs from the one for
    // claude.exe, so the two programs do not share their content.
    const std::string codexExe = releaseBytes(2u * 1024 * 1024 + 513, 11);
    mirror.files[codex + "install.ps1"] = makeMirrorFile(codexScript(), "text/plain; charset=utf-8");
    // PowerShell reads tag_name from the parsed object, the shell script with a sed pattern that
    // expects the key and its value on one line.
    mirror.files[codex + "channels/latest"] =
        makeMirrorFile(nlohmann::json{{"tag_name", tag}}.dump(), "application/json");
    mirror.files[asset] = makeMirrorFile(codexExe, "application/octet-stream");
    // Holds the digest alone, without a file name, because the PowerShell script compares the
    // whole trimmed text.
    mirror.files[asset + ".sha256"] = makeMirrorFile(base::sha256Hex(codexExe) + "\n", "text/plain");
    const std::string linuxAsset = codex + "releases/" + tag + "/codex-x86_64-unknown-linux-musl";
    // Starts with the same program as the Linux Claude Code file, if one was given; size and
    // filler tell them apart as long as the program is smaller than the sizes asked for.
    const std::string linuxCodex = linuxReleaseBytes(program, 2u * 1024 * 1024 + 513, 17);
    mirror.files[codex + "install.sh"] = makeMirrorFile(codexShellScript(), "text/plain; charset=utf-8");
    mirror.files[linuxAsset] = makeMirrorFile(linuxCodex, "application/octet-stream");
    // Computed from linuxCodex itself, program included, since the script hashes the complete
    // download.
    mirror.files[linuxAsset + ".sha256"] = makeMirrorFile(base::sha256Hex(linuxCodex) + "\n", "text/plain");
}

}  // namespace corvalet::sim
