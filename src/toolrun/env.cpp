/*
 * Collects the folders and lookup functions that tool discovery works with, and holds the text
 * rules behind them. RealEnv reads the environment variables once into an Env but leaves npm's
 * prefix to a function that is run on demand. The remaining functions parse .npmrc, PATHEXT and
 * PATH text; they work on their arguments alone and touch neither disk nor environment.
 */
#include "toolrun/env.h"

#include <memory>
#include <optional>

#include "base/path_text.h"
#include "platform/data_dir.h"
#include "toolrun/ascii.h"

namespace corvalet::toolrun {

namespace {

// An extension is there when the last of ":", "\", "/" and "." in the name is a dot.
bool hasExtension(std::string_view name) {
    // A dot in a folder name does not count: in "dir.d\tool" the last of these characters is the
    // backslash.
    auto last = name.find_last_of(":\\/.");
    return last != std::string_view::npos && name[last] == '.';
}

}  // namespace

Env RealEnv(LookPathFn lookPath) {
    Env env;
    env.LookPath = std::move(lookPath);
    // No home folder leaves Home empty: Detect then skips the locations under it.
    if (auto home = platform::homeDir()) env.Home = base::pathToUtf8(*home);
    env.AppData = platform::getEnv("APPDATA");
    env.LocalAppData = platform::getEnv("LOCALAPPDATA");
    env.CodexHome = platform::getEnv("CODEX_HOME");
    env.CodexBinDir = platform::getEnv("CODEX_INSTALL_DIR");
    env.NvmDir = platform::getEnv("NVM_DIR");
    env.VoltaHome = platform::getEnv("VOLTA_HOME");
    // Asked at most once per environment, and only when a location needs it.
    auto cached = std::make_shared<std::optional<std::string>>();
    env.NpmPrefix = [cached, home = env.Home] {
        if (!*cached) *cached = npmGlobalPrefix(home);
        return **cached;
    };
    return env;
}

base::Result<std::string> LookPath(const std::string& name) {
    return lookPathIn(name, platform::getEnv("PATH"), platform::getEnv("PATHEXT"));
}

std::string npmrcPrefix(std::string_view npmrc, const std::string& home) {
    std::string found;
    std::size_t start = 0;
    while (start < npmrc.size()) {
        auto nl = npmrc.find('\n', start);
        // The last line may lack a newline; start then moves past the end and the loop stops.
        if (nl == std::string_view::npos) nl = npmrc.size();
        std::string_view line = npmrc.substr(start, nl - start);
        start = nl + 1;
        auto trim = [](std::string_view t) {
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
            return t;
        };
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        auto eq = line.find('=');
        // The whole trimmed key must match, so "prefix = /x" counts and "my-prefix=/x" does not.
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "prefix") continue;
        std::string_view value = trim(line.substr(eq + 1));
        // The length check keeps a lone quote from serving as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // npm expands a leading "~/" to the home folder; the last assignment wins, as in npm.
        if (value.starts_with("~/") && !home.empty()) {
            // Dropping just the "~" keeps the slash: "~/.npm" with home "/home/u" becomes
            // "/home/u/.npm".
            found = home + std::string(value.substr(1));
        } else {
            // An empty value also replaces an earlier one, and "~/" stays as written when the home
            // folder is unknown.
            found = std::string(value);
        }
    }
    return found;
}

std::vector<std::string> windowsLookupNames(std::string_view name, std::string_view pathExt) {
    std::vector<std::string> exts;
    std::string_view rest = pathExt.empty() ? std::string_view(".com;.exe;.bat;.cmd") : pathExt;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string ext = asciiLower(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (ext.empty()) continue;
        // An entry without its dot is accepted: "EXE" is used as ".exe".
        if (ext.front() != '.') ext.insert(ext.begin(), '.');
        exts.push_back(std::move(ext));
    }
    std::vector<std::string> out;
    if (hasExtension(name)) out.emplace_back(name);
    // Extensions are added even to a name that has one: "codex.cmd" with ".exe" gives "codex.cmd",
    // then "codex.cmd.exe".
    for (const std::string& ext : exts) out.push_back(std::string(name) + ext);
    return out;
}

std::vector<std::string> splitWindowsPathList(std::string_view pathList) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    auto flush = [&] {
        if (!current.empty()) out.push_back(current);
        current.clear();
    };
    for (char c : pathList) {
        if (c == '"') {
            // Quotes are dropped and only switch the meaning of ";": "C:\a;b";C:\c gives C:\a;b
            // and C:\c.
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return out;
}

}  // namespace corvalet::toolrun
