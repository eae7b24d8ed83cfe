#pragma once
// Where the Codex key reaches newly opened terminals on Linux without a new login.
//
// environment.d is read only when a login session starts, so a terminal opened after a switch
// would not see the key. The client therefore also keeps the variable in a private file in the
// data folder (kShellEnvFileName, 0600) and adds one line, ending in kShellHookMarker, to the
// shells' start-up files (shellStartupFiles) that reads that file. What it changed in which start-up
// file, with the byte-exact backups, is recorded in kShellHookRecordName in the data folder.
//
// Header-only and free of platform calls, so that anything that wants to look at the hook (a
// diagnosis, a test) can include it without linking the writer.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvalet::toolcfg {

// The private file in the data folder holding "export NAME='value'" lines.
inline constexpr std::string_view kShellEnvFileName = "shell-env.sh";
// The record of the start-up files changed, in the data folder.
inline constexpr std::string_view kShellHookRecordName = "shell-hook.json";
// The folder of the start-up files' backups, under the data folder's "backups".
inline constexpr std::string_view kShellHookBackupFolder = "shell";
// The comment that ends the one line the client adds to each start-up file.
inline constexpr std::string_view kShellHookMarker = "# Corvalet: Codex key for new terminals";

// A text as one single-quoted shell word: every byte kept, a quote written as '\''.
inline std::string shellSingleQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// The exact line (without its line feed) added to each start-up file. It reads the private file
// only when it is there, and always ends with status 0, so that a start-up file whose last
// command's status matters is not changed in behaviour.
inline std::string shellHookLine(const std::filesystem::path& envFile) {
    const std::string quoted = shellSingleQuote(envFile.string());
    return "if [ -r " + quoted + " ]; then . " + quoted + "; fi  " + std::string(kShellHookMarker);
}

// The start-up files that get the line, in this order:
//  - bash login shells read only the first existing of ~/.bash_profile, ~/.bash_login and
//    ~/.profile; when none exists, ~/.profile is made (it is also the file sh reads, and a made
//    ~/.bash_profile would hide a ~/.profile the user adds later);
//  - bash's interactive non-login shells read ~/.bashrc;
//  - every zsh, login or not, interactive or not, reads .zshenv in $ZDOTDIR (else the home).
// `zdotdir` is ZDOTDIR as the client found it; empty means the home.
inline std::vector<std::filesystem::path> shellStartupFiles(const std::filesystem::path& home,
                                                            const std::filesystem::path& zdotdir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    fs::path login = home / ".profile";
    for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(home / name, ec))) {
            login = home / name;
            break;
        }
    }
    files.push_back(login);
    files.push_back(home / ".bashrc");
    files.push_back((zdotdir.empty() ? home : zdotdir) / ".zshenv");
    return files;
}

}  // namespace corvalet::toolcfg
