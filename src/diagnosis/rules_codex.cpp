// Codex: which provider, address, key and model a new session uses and where each comes from,
// and the settings that recent versions refuse at start-up.
//
// config.toml selects a provider at the top level (`model_provider`, default the built-in
// "openai") whose section gives base_url, env_key and wire_api; the built-in provider's address
// moves with OPENAI_BASE_URL and its key comes from auth.json. A project's .codex/config.toml
// is read only when the project is trusted, and cannot choose the provider.

#include "diagnosis/text.h"

#include "base/crypto.h"
#include "base/path_text.h"
#include "diagnosis/rules.h"
#include "diagnosis/rules_internal.h"
#include "toolcfg/codex.h"
#include "toolcfg/tomledit.h"

namespace corvalet::diagnosis {
namespace {
namespace fs = std::filesystem;

// From this version on, profiles are files of their own and the old forms stop being read.
constexpr std::string_view kProfilesChanged = "0.134.0";

// Gives the string on a line when lineStringValue can read one, otherwise whatever precedes the
// comment. A model or provider written in an unusual form therefore still appears in the facts
// instead of vanishing. It indexes doc.lines directly, so the line number must come from the same
// document.
std::string valueOf(const toolcfg::tomlDoc& doc, std::size_t line) {
    return toolcfg::lineStringValue(doc.lines[line]).value_or(toolcfg::splitComment(doc.lines[line]).first);
}

// Prefers the version of the program the client launches. With nothing launched the first PATH
// entry wins, and a launched program that is not on the PATH also falls back to that first entry.
// An empty result means no program or no x.y.z in its version text, and checkRefused then judges
// by the newest rules.
std::string installedVersion(const ToolFacts& t) {
    for (const auto& p : t.onPath) {
        if (p.path == t.launched || t.launched.empty()) return detail::versionIn(p.version);
    }
    return t.onPath.empty() ? std::string() : detail::versionIn(t.onPath.front().version);
}

// Settings that stop recent versions at start-up or that they no longer read, in one file.
void checkRefused(const FileFact& f, bool userFile, const std::string& version, bool takenMerge,
                  std::vector<Finding>& out) {
    auto doc = toolcfg::parseTOMLText(f.bytes);
    auto lines = doc.scan();
    // Lines below this index belong to the top level. The bound matters for `profile`, because a
    // key of that name inside some table is a different setting.
    std::size_t top = doc.topEnd();
    std::string section;
    // The user's own file by the name everyone knows it by; a project's by its full path.
    std::string name = userFile ? std::string(toolcfg::kCodexDisplayPath) : f.path;
    // A version that is missing or cannot be compared counts as new, so the warning errs towards
    // being shown. An installed 0.133.9 compares as -1 and keeps quiet, while 0.134.0 compares as
    // 0 and warns.
    bool profilesIgnored = version.empty() || detail::compareVersions(version, kProfilesChanged).value_or(1) >= 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& li = lines[i];
        if (li.kind == toolcfg::tomlLineInfo::Header) {
            // Remembered for the key lines that follow: each belongs to the latest header, and the
            // wire_api check below needs to know whose key it is looking at.
            section = li.name;
            // The dot in the prefix keeps tables that merely begin with the same letters, such as
            // [profiles_old], from matching. Each subtable gets its own finding, with its own line
            // number.
            if ((section == "profiles" || section.starts_with("profiles.")) && profilesIgnored) {
                out.push_back(Finding{
                    .id = "codex.profiles-table",
                    .level = kWarning,
                    .title = formatText("{} 第 {} 行的 [{}] 不再被读取", name, i + 1, section),
                    .detail = formatText(
                        "从 Codex {} 起，[profiles.*] 表里的设置会被忽略{}；配置档改成了单独的文件"
                        "（~/.codex/名称.config.toml，用 --profile 名称 选用）。",
                        kProfilesChanged,
                        version.empty() ? "（没有读到已安装的版本，按新版本判断）" : "（已安装 " + version + "）"),
                    .fix = "把要用的设置移到 config.toml 顶层或单独的配置档文件里，再删掉这张表。",
                    .command = f.path,
                });
            }
            continue;
        }
        if (li.kind != toolcfg::tomlLineInfo::Key) continue;
        // Unlike the table above, this does not depend on the installed version. The one-click
        // action is attached for the user's own file only; for a project file the finding just
        // names the file to edit.
        if (i < top && li.name == "profile") {
            out.push_back(Finding{
                .id = "codex.profile-line",
                .level = kProblem,
                .title = formatText("{} 第 {} 行的 profile = … 会让 Codex 启动失败", name, i + 1),
                .detail = formatText("顶层的「{}」选择配置档的写法已不再支持，新版本的 Codex 一读到它就报错退出。",
                                     toolcfg::splitComment(doc.lines[i]).first),
                .fix = userFile ? "删掉这一行。一键修复会先把文件原样备份到 Corvalet 的数据目录，再只删这一行。"
                                : "编辑这个项目文件，删掉这一行。Corvalet 不会替你改项目文件。",
                .command = f.path,
                .action = userFile ? kFixRemoveProfileLine : "",
            });
        }
        if (li.name == "wire_api" && section.starts_with("model_providers.") && valueOf(doc, i) == "chat") {
            // Reapplying is offered only where it would rewrite this very line: the client's own
            // section, in the user's file, while a merge takeover is on record. In other cases the
            // user has to edit the line, so the finding carries the file's path as its command and
            // no action.
            bool ours = section == toolcfg::kCodexSection && userFile && takenMerge;
            out.push_back(Finding{
                .id = "codex.wire-api-chat",
                .level = kProblem,
                .title = formatText("{} 第 {} 行的 wire_api = \"chat\" 会让 Codex 启动失败", name, i + 1),
                .detail = formatText(
                    "[{}] 里的 wire_api = \"chat\" 已不再支持，新版本的 Codex 只接受 \"responses\"，读到它就报错退出。",
                    section),
                .fix = ours ? "重新应用当前配置，Corvalet 会把它改回 \"responses\"。"
                            : "把这一行改成 wire_api = \"responses\"。",
                .command = ours ? "" : f.path,
                .action = ours ? kFixReapply : "",
            });
        }
    }
}

// Whether Codex reads a project's .codex/config.toml: only for a trusted project, which the
// user's config.toml records as `trust_level = "trusted"` under [projects."<folder>"], for the
// folder or one that holds it. Nothing when the user's file could not be read.
std::optional<bool> projectTrusted(const FileFact& projectFile, const toolcfg::tomlDoc& user, bool userUsable) {
    // Unknown is kept apart from untrusted. The caller skips a project file only on a definite
    // false, so a file whose trust cannot be determined still gets its checks.
    if (!userUsable) return std::nullopt;
    // Two steps up from <project>/.codex/config.toml: the first drops the file name, the second
    // drops .codex, which leaves the project folder.
    fs::path folder = base::pathFromUtf8(projectFile.path).parent_path().parent_path();
    // Walks from the project folder towards the root, and the nearest folder with a trust_level
    // entry decides. An inner folder marked otherwise therefore beats an outer one marked trusted.
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        std::string dir = base::pathToUtf8(at);
        // A basic TOML string doubles each backslash of a Windows folder; a literal one does not.
        std::string escaped;
        // For example C:\work becomes C:\\work. Both spellings are looked up because the header
        // may have been written either way; on a path without backslashes the two are equal and
        // the second lookup changes nothing.
        for (char c : dir) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        for (const auto& name : {dir, escaped}) {
            if (auto l = user.sectionLine("projects." + name, "trust_level")) return valueOf(user, *l) == "trusted";
        }
        // The parent of a root path is the root itself, not an empty path, so without this the
        // loop would never end.
        if (at == at.parent_path()) break;
    }
    // No entry at any level counts as a definite no, the same as an entry with another value.
    return false;
}

}  // namespace

// The user's file has to be handled first: its parsed form decides which project files are trusted
// and supplies the provider, address and model facts. Findings and facts are appended as they are
// discovered, and the shared takeover and program checks come last.
Section diagnoseCodex(const Snapshot& s) {
    const ToolFacts& t = s.codex;
    Section out{.id = std::string(toolcfg::kCodex), .title = "Codex"};
    bool takenMerge = t.record && t.record->Mode == toolcfg::kModeMerge;
    std::string version = installedVersion(t);

    // Both keep these starting values when the file is missing or cannot be used. Later reads of
    // the provider, its section and the model test `usable` first, so they fall back to defaults
    // instead of reporting from an empty document.
    toolcfg::tomlDoc doc;
    bool usable = false;
    // A file under takeover is one the client depends on, so trouble with it is a problem;
    // otherwise it is only a warning.
    if (auto trouble = detail::fileTrouble(t.userFile, "codex", t.record ? kProblem : kWarning)) {
        out.findings.push_back(*trouble);
    } else if (t.userFile.exists) {
        // A syntax error adds a finding but does not stop the diagnosis. The text is still parsed
        // line by line below, so settings that can be recognised are checked and shown alongside
        // the error.
        if (auto bad = toolcfg::ValidateTOML(t.userFile.bytes); !bad) {
            out.findings.push_back(Finding{
                .id = "codex.bad-toml",
                .level = t.record ? kProblem : kWarning,
                .title = formatText("{} 有格式错误", t.userFile.path),
                .detail = bad.error().text() + "。Codex 启动时会因此报错。",
                .fix = "用编辑器修正这一处。",
                .command = t.userFile.path,
            });
        }
        doc = toolcfg::parseTOMLText(t.userFile.bytes);
        usable = true;
        checkRefused(t.userFile, true, version, takenMerge, out.findings);
    }
    for (const auto& f : t.projectFiles) {
        if (auto trouble = detail::fileTrouble(f, "codex", kWarning)) {
            out.findings.push_back(*trouble);
            continue;
        }
        if (!f.exists) continue;
        // A user file that does not exist is a known state: it trusts nothing, so the answer is
        // false. One that exists but could not be used gives no answer, and an empty optional does
        // not equal false, so the project file goes on to the checks below.
        if (projectTrusted(f, doc, usable || !t.userFile.exists) == false) {
            out.findings.push_back(Finding{
                .id = "codex.project-untrusted",
                .level = kInfo,
                .title = formatText("{} 不会被读取：这个项目没有被 Codex 信任", f.path),
                .detail =
                    "Codex 只读取受信任项目里的 .codex/config.toml；~/.codex/config.toml 里没有把这个项目标为 trusted，"
                    "所以这个文件里的设置现在都不起作用。",
                .fix = "需要这些设置时，在这个项目里启动 Codex 并按提示信任它；不需要时可以不管。",
            });
            // Settings in a file that is not read cannot stop Codex, so checking them would only
            // raise false alarms.
            continue;
        }
        checkRefused(f, false, version, takenMerge, out.findings);
        auto pdoc = toolcfg::parseTOMLText(f.bytes);
        if (pdoc.topLine("model_provider")) {
            out.findings.push_back(Finding{
                .id = "codex.project-provider",
                .level = kInfo,
                .title = formatText("{} 里的 model_provider 不起作用", f.path),
                .detail = "项目里的 .codex/config.toml 不能选择提供方，Codex 会忽略这一项，用的仍是 "
                          "~/.codex/config.toml 里的提供方。",
            });
        }
    }

    // The provider and its values.
    std::string provider = "openai", providerFrom = "默认";
    if (usable) {
        if (auto l = doc.topLine("model_provider")) provider = valueOf(doc, *l), providerFrom = t.userFile.path;
    }
    out.facts.push_back({"提供方", provider + "（来自 " + providerFrom + "）"});
    std::string section = "model_providers." + provider;
    // A missing key, an empty value and an unusable file all come back as an empty string, and the
    // facts below word them alike.
    auto sectionValue = [&](std::string_view key) -> std::string {
        if (!usable) return {};
        auto l = doc.sectionLine(section, key);
        return l ? valueOf(doc, *l) : std::string();
    };
    // Looked up whatever the provider is: the address fact needs it for the built-in provider, and
    // the last finding mentions it for the others too.
    const EnvFact* openaiURL = findEnv(s, "OPENAI_BASE_URL");
    if (provider == "openai") {
        out.facts.push_back({"地址", openaiURL
                                         ? openaiURL->value + "（来自 " + openaiURL->source + " 的 OPENAI_BASE_URL）"
                                         : "OpenAI 官方地址"});
        if (t.authFile.readable()) {
            out.facts.push_back({"密钥", "auth.json 里的登录或 OPENAI_API_KEY（" + t.authFile.path + "）"});
        } else {
            out.facts.push_back({"密钥", "未登录：没有 auth.json"});
        }
    } else {
        std::string url = sectionValue("base_url");
        out.facts.push_back(
            {"地址", url.empty() ? "[" + section + "] 里没有 base_url" : url + "（来自 [" + section + "]）"});
        std::string envKey = sectionValue("env_key");
        if (envKey.empty()) {
            out.facts.push_back({"密钥", "[" + section + "] 没有设置 env_key"});
        } else if (const auto* e = findEnv(s, envKey)) {
            // The value goes through maskSecret because the report shows facts as plain text.
            out.facts.push_back(
                {"密钥", formatText("环境变量 {} = {}（来自 {}）", envKey, maskSecret(e->value), e->source)});
        } else {
            out.facts.push_back({"密钥", "环境变量 " + envKey + " 在新终端里没有设置"});
        }
        if (t.authFile.exists) {
            out.facts.push_back({"auth.json", t.authFile.path + "：当前提供方有自己的 env_key，Codex 不会用它"});
        }
        // The key variable of the client's provider, as a new terminal gets it.
        if (provider == toolcfg::kCodexProviderID && envKey == toolcfg::kEnvKeyName) {
            const EnvFact* e = findEnv(s, envKey);
            if (!e || e->value.empty()) {
                out.findings.push_back(Finding{
                    .id = "codex.env-key-missing",
                    .level = kProblem,
                    .title = "新终端里没有 CORVALET_API_KEY",
                    .detail = "config.toml 让 Codex 从环境变量 CORVALET_API_KEY "
                              "读密钥，但新打开的终端里没有这个变量，Codex 会报缺少密钥。",
                    .fix = "重新应用当前配置，Corvalet 会重新设置这个变量；然后重新打开终端。",
                    .action = takenMerge ? kFixReapply : "",
                });
            } else if (e->untilLogin) {
                // Asked before the key is compared: a value that new terminals will not see until
                // the next login is reported as such, whether or not it is the right key.
                out.findings.push_back(Finding{
                    .id = "codex.env-key-next-login",
                    .level = kWarning,
                    .title = "CORVALET_API_KEY 要重新登录后才会出现在新终端里",
                    .detail = formatText("它只写在 {} 里，这个文件在登录时才被读取。", e->source),
                    .fix = "注销并重新登录桌面；或用 corvalet codex 启动 Codex，它不依赖这个变量。",
                });
            } else if (s.live && !s.live->keyDigest.empty() && base::sha256Hex(e->value) != s.live->keyDigest) {
                out.findings.push_back(Finding{
                    .id = "codex.env-key-stale",
                    .level = kProblem,
                    .title = "新终端里的 CORVALET_API_KEY 不是所选的密钥",
                    .detail = formatText("{} 里的值是 {}，而 Corvalet 为 Codex 选的是 {}。", e->source,
                                         maskSecret(e->value), s.live->keyShown),
                    .fix =
                        "重新应用当前配置；如果这个值来自别处（例如 shell 启动文件或系统环境变量），请删掉那里的设置。",
                    .command = e->removeCommand,
                    .action = takenMerge ? kFixReapply : "",
                });
            }
        }
    }
    if (usable) {
        if (auto l = doc.topLine("model"))
            out.facts.push_back({"模型", valueOf(doc, *l) + "（来自 " + t.userFile.path + "）"});
    }

    if (openaiURL) {
        bool matters = provider == "openai";
        out.findings.push_back(Finding{
            .id = "codex.openai-base-url",
            .level = matters ? kWarning : kInfo,
            .title = formatText("新终端里设置了 OPENAI_BASE_URL = {}", openaiURL->value),
            .detail = matters ? formatText("Codex 现在用内置的 openai 提供方，它的请求会发到这个地址（来自 "
                                           "{}），而不是 OpenAI 官方地址。",
                                           openaiURL->source)
                              : "它只改变内置 openai 提供方的地址；Codex 现在用的是 " + provider +
                                    " 提供方，不受影响。切回官方配置后它会生效。",
        });
        // Fills in the fix and command of the finding just added, so nothing may be pushed between
        // the two statements. When another provider is in use the variable does no harm now and no
        // removal is suggested.
        if (matters) detail::envRemoval(*openaiURL, out.findings.back());
    }

    detail::finishToolSection(s, t, {{"配置文件", &t.userFile}, {"auth.json", &t.authFile}}, out);
    return out;
}

}  // namespace corvalet::diagnosis
