// Linux: what a terminal opened now gets. It inherits this login session's environment; shells
// then read the client's terminal file through the marked line of their start-up files; the
// environment.d files count only from the next login.

#include <sys/utsname.h>
#include <algorithm>
#include <fstream>
#include <map>

#include "diagnosis/text.h"

#include "base/path_text.h"
#include "diagnosis/gather.h"
#include "toolcfg/env.h"
#include "toolcfg/shell_env_file.h"
#include "toolcfg/shell_startup.h"
#include "toolcfg/text_lines.h"

namespace corvalet::diagnosis {
namespace fs = std::filesystem;

namespace {

// The client's terminal file and the marker of the start-up line that reads it.
constexpr std::string_view kShellEnvFile = toolcfg::kShellEnvFileName;
using toolcfg::kShellHookMarker;

}  // namespace

std::vector<std::pair<std::string, std::string>> parseEnvironmentD(std::string_view content) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view line : toolcfg::splitLines(content)) {
        auto b = line.find_first_not_of(" \t");
        if (b == std::string_view::npos || line[b] == '#' || line[b] == ';') continue;
        auto eq = line.find('=', b);
        if (eq == std::string_view::npos) continue;
        std::string name(line.substr(b, eq - b));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        std::string_view v = line.substr(eq + 1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
        out.emplace_back(std::move(name), toolcfg::envFileValue(v));
    }
    return out;
}

std::vector<EnvFact> platformTerminalEnv(const GatherOptions& o) {
    std::vector<EnvFact> out;
    std::map<std::string, std::size_t> at;
    auto put = [&](EnvFact e) {
        if (auto it = at.find(e.name); it != at.end()) {
            out[it->second] = std::move(e);
        } else {
            at[e.name] = out.size();
            out.push_back(std::move(e));
        }
    };
    for (const auto& kv : o.processEnv) {
        auto eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        put(EnvFact{kv.substr(0, eq), kv.substr(eq + 1), "当前会话的环境（新终端继承它）", {}});
    }

    // environment.d: later files win; a value the session already has with the same text came
    // from there, one the session lacks arrives only with the next login.
    std::string xdg;
    for (const auto& kv : o.processEnv) {
        if (kv.starts_with("XDG_CONFIG_HOME=")) xdg = kv.substr(16);
    }
    fs::path envd = (xdg.empty() ? o.home / ".config" : base::pathFromUtf8(xdg)) / "environment.d";
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& ent : fs::directory_iterator(envd, ec)) {
        if (ent.path().extension() == ".conf") files.push_back(ent.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        auto fact = readFact(f, 1024 * 1024);
        if (!fact.readable()) continue;
        for (auto& [name, value] : parseEnvironmentD(fact.bytes)) {
            std::string where = "environment.d 文件 " + fact.path;
            std::string rm = formatText("sed -i '/^{}=/d' {}", name, toolcfg::shellSingleQuote(fact.path));
            auto it = at.find(name);
            if (it != at.end() && out[it->second].value != value) continue;  // the session's own value wins now
            put(EnvFact{name, value, it != at.end() ? where : where + "（下次登录后生效）", rm, it == at.end()});
        }
    }

    // The client's terminal file, read by every new shell through the marked start-up line.
    if (!o.dataDir.empty()) {
        fs::path file = o.dataDir / std::string(kShellEnvFile);
        bool hooked = false;
        for (const char* rc : {".bashrc", ".profile", ".bash_profile", ".bash_login", ".zshenv"}) {
            auto f = readFact(o.home / rc, 1024 * 1024);
            if (f.readable() && f.bytes.find(kShellHookMarker) != std::string::npos) hooked = true;
        }
        auto f = readFact(file, 1024 * 1024);
        if (hooked && f.readable()) {
            for (auto& [name, value] : toolcfg::parseShellExports(f.bytes)) {
                put(EnvFact{name, value, "Corvalet 的终端环境文件 " + f.path, {}});
            }
        }
    }
    return out;
}

SystemFacts platformSystemFacts() {
    SystemFacts s;
    utsname u{};
    if (uname(&u) == 0) s.os = formatText("{} {} {}", u.sysname, u.release, u.machine);
    std::ifstream rel("/etc/os-release");
    for (std::string line; std::getline(rel, line);) {
        if (line.starts_with("PRETTY_NAME=")) {
            std::string v = line.substr(12);
            if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
            s.os = v + "（" + s.os + "）";
        }
    }
    for (const char* n : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        if (const char* v = std::getenv(n); v && *v) {
            s.language = v;
            break;
        }
    }
    if (s.language.empty()) s.language = "未设置（C）";
    auto dot = s.language.find('.');
    s.codePage = dot == std::string::npos ? "未指明" : s.language.substr(dot + 1);
    return s;
}

fs::path platformManagedSettings() { return "/etc/claude-code/managed-settings.json"; }

}  // namespace corvalet::diagnosis
