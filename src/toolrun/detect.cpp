/*
 * Finds the executable of a command-line tool. Detect tries the PATH search, then the fixed paths
 * that candidates builds without testing them, and asks npm for its prefix when nothing else
 * matched. DetectNative runs Detect and, if that gives no native program, runs it once more
 * without the PATH. The search keeps no state of its own: folders and lookup functions come in
 * through Env, and States repeats it for each tool in the table.
 */
#include "toolrun/detect.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>

#include "base/path_text.h"
#include "toolrun/exe_path.h"

namespace corvalet::toolrun {

namespace fs = std::filesystem;

namespace {

// base joined with the parts and the file name, cleaned, with the platform's separators.
std::string join(const std::string& base, std::initializer_list<const char*> folders, const std::string& file) {
    fs::path p = base::pathFromUtf8(base);
    for (const char* folder : folders) p /= base::pathFromUtf8(folder);
    p /= base::pathFromUtf8(file);
    // The clean-up is purely textual: symbolic links stay in the path, and the file need not
    // exist.
    return base::pathToUtf8(p.lexically_normal().make_preferred());
}

bool existsAndNotFolder(const std::string& path) {
    // Symbolic links are followed, so a link to a program counts and a dangling one does not. A
    // path that cannot be examined counts as missing instead of throwing.
    std::error_code ec;
    auto st = fs::status(base::pathFromUtf8(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

// The numbers of a version-like name ("v20.11.0", "2.0.14"), to order them as versions.
std::vector<long> versionNumbers(std::string_view name) {
    std::vector<long> out;
    // -1 means that no number is open, which keeps a real 0 apart from no digits: "v20.11.0" gives
    // {20, 11, 0}, and a name without digits gives an empty list.
    long current = -1;
    for (char c : name) {
        if (c >= '0' && c <= '9') {
            current = (current < 0 ? 0 : current) * 10 + (c - '0');
            if (current > 1'000'000'000) current = 1'000'000'000;
        } else if (current >= 0) {
            out.push_back(current);
            current = -1;
        }
    }
    // A number that runs to the end of the name has no later character to close it.
    if (current >= 0) out.push_back(current);
    return out;
}

// The entries of a folder, newest version first; none when the folder cannot be read.
std::vector<std::string> newestFirst(const std::string& folder) {
    std::vector<std::pair<std::vector<long>, std::string>> found;
    std::error_code ec;
    // An error while opening or advancing ends the loop, and the entries read so far are still
    // used.
    for (fs::directory_iterator it(base::pathFromUtf8(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = base::pathToUtf8(it->path().filename());
        auto numbers = versionNumbers(name);
        // Names without any digit cannot be ordered as versions and are left out.
        if (!numbers.empty()) found.emplace_back(std::move(numbers), std::move(name));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // Numbers compare one by one, so "v20.11.0" comes before "v9.9.0", which plain text order
        // would reverse. Equal numbers fall back to the name, so the result does not depend on the
        // order the folder is read in.
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Linux users' other ways of installing the tools: the native Claude Code installer's versioned
// programs (normally reached through ~/.local/bin/claude, tried earlier), every Node.js of nvm
// (newest first), volta's shims, and npm's global prefix wherever it was moved.
void addPosixLocations(const Tool& tool, const Env& env, std::vector<std::string>& out) {
    const std::string program = tool.Slug == "codex" ? "codex" : "claude";
    auto add = [&](const std::string& base, std::initializer_list<const char*> folders) {
        if (!base.empty()) out.push_back(join(base, folders, program));
    };
    if (tool.Slug == "claude-code" && !env.Home.empty()) {
        const std::string versions = join(env.Home, {".local", "share", "claude"}, "versions");
        // The versioned entry is itself the program, so no file name is added after it.
        for (const std::string& v : newestFirst(versions)) out.push_back(join(versions, {}, v));
    }
    std::string nvm = env.NvmDir;
    if (nvm.empty() && !env.Home.empty()) nvm = join(env.Home, {}, ".nvm");
    if (!nvm.empty()) {
        const std::string nodes = join(nvm, {"versions"}, "node");
        // Here the entry is a folder, giving for example ~/.nvm/versions/node/v20.11.0/bin/codex.
        for (const std::string& v : newestFirst(nodes)) out.push_back(join(nodes, {v.c_str(), "bin"}, program));
    }
    std::string volta = env.VoltaHome;
    if (volta.empty() && !env.Home.empty()) volta = join(env.Home, {}, ".volta");
    add(volta, {"bin"});
    // Last, because asking it may start npm.
    if (env.NpmPrefix) add(env.NpmPrefix(), {"bin"});
}

}  // namespace

std::vector<std::string> candidates(const Tool& tool, const Env& env, NameStyle style) {
    std::vector<std::string> out;
    auto add = [&](const std::string& base, std::initializer_list<const char*> folders, const char* windowsName) {
        // With an empty base the join would give a relative path such as ".local/bin/claude",
        // which would then be looked up under the current folder.
        if (!base.empty()) out.push_back(join(base, folders, styledName(windowsName, style)));
    };
    if (tool.Slug == "codex") {
        add(env.CodexBinDir, {}, "codex.exe");
        add(env.LocalAppData, {"Programs", "OpenAI", "Codex", "bin"}, "codex.exe");
        std::string codexHome = env.CodexHome;
        // When the home folder is unknown too, codexHome stays empty and both standalone locations
        // below are skipped.
        if (codexHome.empty() && !env.Home.empty()) codexHome = join(env.Home, {}, ".codex");
        add(codexHome, {"packages", "standalone", "current", "bin"}, "codex.exe");
        add(codexHome, {"packages", "standalone", "current"}, "codex.exe");
        add(env.Home, {".local", "bin"}, "codex.exe");
        add(env.AppData, {"npm"}, "codex.cmd");
        add(env.Home, {".cargo", "bin"}, "codex.exe");
    } else if (tool.Slug == "claude-code") {
        add(env.Home, {".local", "bin"}, "claude.exe");
        add(env.Home, {".claude", "local"}, "claude.exe");
        add(env.AppData, {"npm"}, "claude.cmd");
    }
    if (style == NameStyle::Posix) addPosixLocations(tool, env, out);
    return out;
}

std::optional<std::string> Detect(std::string_view slug, const Env& env) {
    const Tool* tool = findTool(slug);
    if (!tool) return std::nullopt;
    if (env.LookPath) {
        for (const std::string& name : searchNames(*tool, kHostStyle)) {
            auto found = env.LookPath(name);
            // A hit from the PATH search is returned as it is; only the fixed locations go through
            // existsAndNotFolder.
            if (found && !found->empty()) return *found;
        }
    }
    // npm is asked only when every other location came up empty.
    Env withoutNpm = env;
    // candidates calls NpmPrefix while it builds the list, before a single path is tested.
    // Clearing it in a copy puts that call off until the loop below has failed, and leaves the
    // caller's Env unchanged.
    withoutNpm.NpmPrefix = nullptr;
    for (const std::string& candidate : candidates(*tool, withoutNpm)) {
        if (existsAndNotFolder(candidate)) return candidate;
    }
    if (kHostStyle == NameStyle::Posix && env.NpmPrefix) {
        if (std::string prefix = env.NpmPrefix(); !prefix.empty()) {
            std::string inPrefix = join(prefix, {"bin"}, tool->Slug == "codex" ? "codex" : "claude");
            if (existsAndNotFolder(inPrefix)) return inPrefix;
        }
    }
    return std::nullopt;
}

std::optional<std::string> DetectNative(std::string_view slug, Env env) {
    auto bin = Detect(slug, env);
    if (bin && IsNativeExecutable(*bin)) return bin;
    // env is this function's own copy, so dropping the search does not affect the caller. If the
    // PATH leads to a script but ~/.local/bin/codex is a native program, this second pass can
    // reach the latter.
    env.LookPath = nullptr;
    bin = Detect(slug, env);
    if (bin && IsNativeExecutable(*bin)) return bin;
    return std::nullopt;
}

std::vector<ToolState> States(const Env& env) {
    std::vector<ToolState> out;
    for (const Tool& tool : tools()) {
        ToolState s{.Tool = tool.Slug, .Name = tool.Name, .State = "not_installed"};
        // For a tool found nowhere else this can get as far as NpmPrefix, so listing the states
        // may start npm.
        if (auto path = Detect(tool.Slug, env)) {
            s.State = "unknown";
            s.BinPath = *path;
            s.Source = "path";
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace corvalet::toolrun
