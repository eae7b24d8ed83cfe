#include "toolrun/detect.h"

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
    return base::pathToUtf8(p.lexically_normal().make_preferred());
}

bool existsAndNotFolder(const std::string& path) {
    std::error_code ec;
    auto st = fs::status(base::pathFromUtf8(path), ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

std::vector<std::string> candidates(const Tool& tool, const Env& env, NameStyle style) {
    std::vector<std::string> out;
    auto add = [&](const std::string& base, std::initializer_list<const char*> folders, const char* windowsName) {
        if (!base.empty()) out.push_back(join(base, folders, styledName(windowsName, style)));
    };
    if (tool.Slug == "codex") {
        add(env.CodexBinDir, {}, "codex.exe");
        add(env.LocalAppData, {"Programs", "OpenAI", "Codex", "bin"}, "codex.exe");
        std::string codexHome = env.CodexHome;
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
    return out;
}

std::optional<std::string> Detect(std::string_view slug, const Env& env) {
    const Tool* tool = findTool(slug);
    if (!tool) return std::nullopt;
    if (env.LookPath) {
        for (const std::string& name : searchNames(*tool, kHostStyle)) {
            auto found = env.LookPath(name);
            if (found && !found->empty()) return *found;
        }
    }
    for (const std::string& candidate : candidates(*tool, env)) {
        if (existsAndNotFolder(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> DetectNative(std::string_view slug, Env env) {
    auto bin = Detect(slug, env);
    if (bin && IsNativeExecutable(*bin)) return bin;
    env.LookPath = nullptr;
    bin = Detect(slug, env);
    if (bin && IsNativeExecutable(*bin)) return bin;
    return std::nullopt;
}

std::vector<ToolState> States(const Env& env) {
    std::vector<ToolState> out;
    for (const Tool& tool : tools()) {
        ToolState s{.Tool = tool.Slug, .Name = tool.Name, .State = "not_installed"};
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
