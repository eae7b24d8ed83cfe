// The reader: files, the takeover record, the new terminal's environment and PATH. Only reads.

#include "diagnosis/gather.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>
#include "diagnosis/text.h"

#include "base/context.h"
#include "base/path_text.h"
#include "platform/data_dir.h"
#include "toolcfg/records.h"
#include "toolinstall/execute.h"
#include "toolinstall/install_log.h"
#include "toolinstall/native.h"
#include "toolrun/detect.h"
#include "toolrun/env.h"
#include "toolrun/tool.h"

namespace corvalet::diagnosis {
namespace fs = std::filesystem;

namespace {

// Decides the name and PATH rules for the whole run. An empty platform means the system this was
// built for; a build for another system follows Windows rules only when the option says "windows".
bool windowsStyle(const GatherOptions& o) {
#ifdef _WIN32
    return o.platform.empty() || o.platform == "windows";
#else
    return o.platform == "windows";
#endif
}

// The first entry with exactly this name wins. Case counts, which is why callers ask for both
// "Path" and "PATH". A missing variable and one set to nothing both come back empty; findEnv tells
// them apart.
std::string valueIn(const std::vector<EnvFact>& env, std::string_view name) {
    for (const auto& e : env) {
        if (e.name == name) return e.value;
    }
    return {};
}

std::string headOf(const fs::path& p, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    // gcount() is what was really read, so a shorter file gives a shorter string and a file that
    // cannot be opened gives an empty one, without padding zeros.
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

// Native program, npm's launcher, or another script.
std::string programKind(const fs::path& p, bool windows) {
    std::string head = headOf(p, 4096);
    bool npm = head.find("node_modules") != std::string::npos;
    // Windows goes by extension first, so an .exe is native whatever its first bytes hold. For the
    // rest, such as a .cmd, a mention of node_modules in the first 4096 bytes marks npm's
    // launcher.
    if (windows) {
        std::string ext = base::pathToUtf8(p.extension());
        // Taking unsigned char matters: a UTF-8 byte above 127 could be a negative char, which
        // tolower must not be given.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".exe" || ext == ".com") return "native";
        return npm ? "npm" : "script";
    }
    // The literal is split because E is a hex digit: written as one string, the escape would run
    // on into "ELF".
    if (head.starts_with("\x7f"
                         "ELF"))
        return "native";
    if (head.starts_with("#!")) {
        auto eol = head.find('\n');
        // Without a newline eol is npos and substr takes the whole head. "#!/usr/bin/env node"
        // counts as npm even if node_modules appears nowhere.
        bool nodeShebang = head.substr(0, eol).find("node") != std::string::npos;
        return (npm || nodeShebang) ? "npm" : "script";
    }
    return "script";
}

std::vector<std::string> pathDirs(const std::string& pathValue, bool windows) {
    if (windows) return toolrun::splitWindowsPathList(pathValue);
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is <= so that the last entry is handled and start then steps past the end. Empty
    // entries are dropped: "/a::/b:" gives "/a" and "/b".
    while (start <= pathValue.size()) {
        auto end = pathValue.find(':', start);
        if (end == std::string::npos) end = pathValue.size();
        if (end > start) out.push_back(pathValue.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Lists each matching program in PATH order, not just the first, so that later ones hidden behind
// it show too. An unknown tool gives an empty list. Versions stay empty here; gather fills them
// in.
std::vector<ProgramFact> programsOnPath(const std::string& tool, const std::vector<EnvFact>& env, bool windows) {
    const auto* t = toolrun::findTool(tool);
    std::vector<ProgramFact> out;
    if (!t) return out;
    auto style = windows ? toolrun::NameStyle::Windows : toolrun::NameStyle::Posix;
    std::string pathValue = valueIn(env, windows ? "Path" : "PATH");
    if (pathValue.empty()) pathValue = valueIn(env, "PATH");
    std::set<std::string> seenDirs;
    for (const auto& dir : pathDirs(pathValue, windows)) {
        // A folder repeated on PATH counts once, at its first place, or its programs would be
        // listed twice.
        if (!seenDirs.insert(dir).second) continue;
        fs::path d = base::pathFromUtf8(dir);
        // Relative entries are left out: what they point to depends on the current folder of
        // whoever searches.
        if (!d.is_absolute()) continue;
        std::vector<std::string> names;
        for (const auto& n : toolrun::searchNames(*t, style)) {
            if (windows) {
                // Only the stem of each search name is kept; the names to try are then built from
                // it with the terminal's own PATHEXT, not this process's.
                auto stem = base::pathToUtf8(base::pathFromUtf8(n).stem());
                for (const auto& w : toolrun::windowsLookupNames(stem, valueIn(env, "PATHEXT"))) names.push_back(w);
            } else {
                names.push_back(n);
            }
        }
        std::set<std::string> seen;
        for (const auto& n : names) {
            // Two search names can lead to the same lookup name, for example when they share a
            // stem, so each file name is tried once per folder.
            if (!seen.insert(n).second) continue;
            fs::path p = d / base::pathFromUtf8(n);
            std::error_code ec;
            if (!fs::is_regular_file(p, ec)) continue;
#ifndef _WIN32
            if (!windows) {
                auto perms = fs::status(p, ec).permissions();
                // One execute bit is enough, whether owner's, group's or others'; a plain data
                // file that happens to bear the tool's name is passed over.
                if ((perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) ==
                    fs::perms::none)
                    continue;
            }
#endif
            out.push_back(ProgramFact{base::pathToUtf8(p), programKind(p, windows), {}});
        }
    }
    return out;
}

// The npm launcher's package.json, found from the launcher's own folder.
std::string npmVersion(const std::string& tool, const fs::path& launcher) {
    std::string pkg = tool == toolcfg::kCodex ? "@openai/codex" : "@anthropic-ai/claude-code";
    std::error_code ec;
    // Links are resolved first, since the launcher on PATH may be a link into the package itself.
    // If that fails, real is empty, the climb below does not run and only the launcher's own
    // folder is tried.
    fs::path real = fs::weakly_canonical(launcher, ec);
    std::vector<fs::path> tries;
    // Climbs from the resolved folder, nearest first. From /usr/lib/node_modules/@openai/codex/bin
    // the fifth folder, /usr/lib, gives the package.json wanted.
    for (fs::path dir = real.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        tries.push_back(dir / "node_modules" / base::pathFromUtf8(pkg) / "package.json");
        tries.push_back(dir / "lib" / "node_modules" / base::pathFromUtf8(pkg) / "package.json");
        // The root is its own parent, so without the first test the climb would not end. Each
        // folder adds two paths, so the second test stops after seven folders, at 14.
        if (dir == dir.parent_path() || tries.size() > 12) break;
    }
    tries.push_back(launcher.parent_path() / "node_modules" / base::pathFromUtf8(pkg) / "package.json");
    for (const auto& p : tries) {
        auto f = readFact(p, 256 * 1024);
        if (!f.readable()) continue;
        // Parsing without exceptions turns broken JSON into a discarded value, which is not an
        // object, and the next candidate is tried.
        auto j = nlohmann::json::parse(f.bytes, nullptr, false);
        if (j.is_object() && j.contains("version") && j["version"].is_string()) return j["version"].get<std::string>();
    }
    return {};
}

// An npm launcher's version is read from its package.json and nothing is started; only a native
// program is run. A script gives an empty version.
std::string defaultVersionOf(const std::string& tool, const ProgramFact& program) {
    if (program.kind == "npm") return npmVersion(tool, base::pathFromUtf8(program.path));
    if (program.kind != "native") return {};
    std::string out;
    toolinstall::Command cmd{.Path = program.path,
                             .Args = {"--version"},
                             .Env = toolinstall::processEnvironment(),
                             .Dir = base::pathToUtf8(base::pathFromUtf8(program.path).parent_path())};
    // Added to a copy of this process's environment, so that asking for a version does not set off
    // an update of the tool.
    cmd.Env.push_back("DISABLE_AUTOUPDATER=1");
    auto ran = toolinstall::Execute(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(4)),
                                    cmd, [&out](std::string_view b) {
                                        // The size is tested before a chunk is added, so output
                                        // stops growing once it has reached 4096 bytes, though the
                                        // last chunk may carry it past that.
                                        if (out.size() < 4096) out += b;
                                    });
    // A failed run and output without a line that matches this tool both end as an empty version,
    // not as an error.
    if (!ran) return {};
    auto m = toolinstall::matchVersionLine(tool, toolinstall::cleanOutput(out));
    return m ? m->second : std::string();
}

// Runs the client's own tool detection, but with LookPath replaced so that it searches the new
// terminal's PATH and PATHEXT instead of this process's. Nothing found gives an empty string.
std::string defaultLaunched(const std::string& tool, const std::vector<EnvFact>& env, const GatherOptions& o) {
    toolrun::Env te = toolrun::RealEnv(nullptr);
    te.Home = base::pathToUtf8(o.home);
    std::string pathValue = valueIn(env, "PATH");
    if (pathValue.empty()) pathValue = valueIn(env, "Path");
    std::string pathExt = valueIn(env, "PATHEXT");
    // Captures copies, so the function stays valid however long te keeps it.
    te.LookPath = [pathValue, pathExt](const std::string& name) {
        return toolrun::lookPathIn(name, pathValue, pathExt);
    };
    return toolrun::Detect(tool, te).value_or("");
}

void addSecret(Snapshot& s, const std::string& v) {
    // Secrets are masked by plain text replacement, so a short value such as "test" would blank
    // out ordinary words all over the report.
    if (v.size() >= 8) s.secrets.push_back(v);
}

// Matches anywhere in the name and in any case: "tokens" and "ANTHROPIC_API_KEY" both count.
bool secretName(std::string n) {
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const char* w : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "TICKET"}) {
        if (n.find(w) != std::string::npos) return true;
    }
    return false;
}

// Values of JSON files kept under secret-looking names (env.ANTHROPIC_AUTH_TOKEN, auth.json's
// tokens), so that the redactor knows them even where none of its shapes fits.
void collectFileSecrets(Snapshot& s, const FileFact& f) {
    if (!f.readable()) return;
    auto j = nlohmann::json::parse(f.bytes, nullptr, false);
    if (j.is_discarded()) return;
    // std::function, because a plain lambda cannot call itself by name. The flag is inherited:
    // under "tokens" a string is collected even if its own name, say "id", looks harmless. Only
    // strings are taken, not numbers.
    std::function<void(const nlohmann::json&, bool)> walk = [&](const nlohmann::json& v, bool secret) {
        if (v.is_string()) {
            if (secret) addSecret(s, v.get<std::string>());
        } else if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it) walk(it.value(), secret || secretName(it.key()));
        } else if (v.is_array()) {
            for (const auto& x : v) walk(x, secret);
        }
    };
    walk(j, false);
}

}  // namespace

// Checks run from cheap to costly, and each failure returns a fact with its problem text instead
// of throwing. bytes is filled only at the very end, so a fact with a problem carries no content.
FileFact readFact(const fs::path& path, std::size_t maxBytes) {
    FileFact f{.path = base::pathToUtf8(path)};
    std::error_code ec;
    // symlink_status looks at the link itself. With status a broken link would look like a missing
    // file and its own message below could not be given.
    auto ls = fs::symlink_status(path, ec);
    if (ec || !fs::exists(ls)) return f;
    f.exists = true;
    if (fs::is_symlink(ls)) {
        auto target = fs::weakly_canonical(path, ec);
        f.linkTarget = ec ? "（无法解析）" : base::pathToUtf8(target);
        if (!fs::exists(fs::status(path, ec))) {
            f.problem = "是一个链接，但它指向的文件不存在";
            return f;
        }
    }
    auto st = fs::status(path, ec);
    if (ec) {
        f.problem = "无法读取：" + ec.message();
        return f;
    }
    if (fs::is_directory(st)) {
        f.problem = "这是一个文件夹，不是文件";
        return f;
    }
    // Keeps pipes and devices from being opened, where a read could block or never end.
    if (!fs::is_regular_file(st)) {
        f.problem = "不是普通文件";
        return f;
    }
    auto size = fs::file_size(path, ec);
    // Refuses a large file before any of it is loaded; a file of exactly maxBytes is accepted. The
    // size is tested again after reading, because the file may have grown or its size may not have
    // been available.
    if (!ec && size > maxBytes) {
        f.problem = formatText("文件过大（{} 字节），没有读取", size);
        return f;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        f.problem = "无法读取：没有读取权限或文件被占用";
        return f;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        f.problem = "无法读取：读取时出错";
        return f;
    }
    if (data.size() > maxBytes) {
        f.problem = formatText("文件过大（超过 {} 字节），没有读取", maxBytes);
        return f;
    }
    f.bytes = std::move(data);
    return f;
}

// Leaves home empty when no home folder is found, and the replaceable steps unset, so gather uses
// its production defaults.
GatherOptions processGatherOptions(const fs::path& dataDir) {
    GatherOptions o;
    o.dataDir = dataDir;
    o.processEnv = toolinstall::processEnvironment();
    if (auto home = platform::homeDir()) o.home = *home;
    o.claudeDir = platform::envPath("CLAUDE_CONFIG_DIR");
    o.codexDir = platform::envPath("CODEX_HOME");
    o.system = platformSystemFacts();
    return o;
}

// Fills the Snapshot in an order that matters: the terminal's environment first, since the PATH
// search, the launched program and the proxy probe use it, then files, record and backups, and the
// secrets last, when all their sources are in.
Snapshot gather(const GatherOptions& o) {
    Snapshot s;
    bool windows = windowsStyle(o);
    s.platform = windows ? "windows" : "linux";
    s.clientVersion = o.clientVersion;
    s.system = o.system;
    s.live = o.live;
    s.env = o.terminalEnv ? o.terminalEnv(o) : platformTerminalEnv(o);

    fs::path claudeDir = o.claudeDir.empty() ? o.home / ".claude" : o.claudeDir;
    fs::path codexDir = o.codexDir.empty() ? o.home / ".codex" : o.codexDir;
    auto read = [&](const fs::path& p) { return readFact(p, o.maxFileBytes); };

    s.claude.tool = std::string(toolcfg::kClaudeCode);
    s.codex.tool = std::string(toolcfg::kCodex);
    s.claude.userFile = read(claudeDir / "settings.json");
    s.claude.managedFile = read(o.managedFile.empty() ? platformManagedSettings() : o.managedFile);
    s.codex.userFile = read(codexDir / "config.toml");
    s.codex.authFile = read(codexDir / "auth.json");
    for (const auto& dir : o.projectDirs) {
        if (dir.empty()) continue;
        s.projectDirs.push_back(base::pathToUtf8(dir));
        // settings.local.json goes in before settings.json: diagnoseClaude takes the scopes in
        // this order and the first one to set a name wins.
        s.claude.projectFiles.push_back(read(dir / ".claude" / "settings.local.json"));
        s.claude.projectFiles.push_back(read(dir / ".claude" / "settings.json"));
        s.codex.projectFiles.push_back(read(dir / ".codex" / "config.toml"));
    }

    // The takeover record, read the way the client reads takeover.json.
    if (!o.dataDir.empty()) {
        s.manifest = read(o.dataDir / "takeover.json");
        if (s.manifest.readable()) {
            auto j = nlohmann::ordered_json::parse(s.manifest.bytes, nullptr, false);
            if (!j.is_object()) {
                s.manifest.problem = "不是合法的 JSON，接管记录损坏";
            } else if (j.contains("records") && j["records"].is_object()) {
                for (auto* t : {&s.claude, &s.codex}) {
                    if (!j["records"].contains(t->tool)) continue;
                    // A record that cannot be read leaves t->record unset, and diagnoseClaude then
                    // treats the tool as not taken over.
                    auto rec = toolcfg::recordFromJson(j["records"][t->tool]);
                    if (!rec) continue;
                    t->record = *rec;
                    if (!rec->Backup.empty()) t->backup = read(base::pathFromUtf8(rec->Backup));
                }
            }
        }
    }

    for (auto* t : {&s.claude, &s.codex}) {
        t->onPath = programsOnPath(t->tool, s.env, windows);
        // Programs are asked one after another, each native one with its own four-second limit, so
        // several that hang add up.
        for (auto& p : t->onPath) p.version = o.versionOf ? o.versionOf(t->tool, p) : defaultVersionOf(t->tool, p);
        t->launched = o.launched ? o.launched(t->tool, s.env) : defaultLaunched(t->tool, s.env, o);
    }

    // The proxy a new terminal has, tried once against the line.
    if (!o.probeLine.empty()) {
        // The first of these with a value is the only one tried, even if its probe fails: with
        // HTTPS_PROXY set, ALL_PROXY is not looked at.
        for (const char* var : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
            auto it = std::find_if(s.env.begin(), s.env.end(), [&](const EnvFact& e) { return e.name == var; });
            if (it == s.env.end() || it->value.empty()) continue;
            s.proxyProbe =
                o.probe ? o.probe(var, it->value, o.probeLine) : probeThroughProxy(var, it->value, o.probeLine);
            break;
        }
    }

    // Everything secret that was read, for the redactor.
    for (const auto& e : s.env) {
        if (secretName(e.name)) addSecret(s, e.value);
    }
    for (const auto* f :
         {&s.claude.userFile, &s.claude.managedFile, &s.codex.authFile, &s.claude.backup, &s.codex.backup}) {
        collectFileSecrets(s, *f);
    }
    for (const auto& f : s.claude.projectFiles) collectFileSecrets(s, f);
    // The running client's secrets join those found on disk. The same value may arrive twice; that
    // is harmless, as the second replacement finds nothing left.
    if (s.live) {
        for (const auto& x : s.live->secrets) addSecret(s, x);
    }
    return s;
}

}  // namespace corvalet::diagnosis
