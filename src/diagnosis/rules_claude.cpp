// Claude Code: which address, key and model a new session uses and where each comes from.
//
// The tool applies the "env" object of every settings file to its own environment each time it
// runs, so a settings file wins over the environment it was started with; among the files the
// managed one wins, then a project's settings.local.json, then its settings.json, then the
// user's settings.json (the file the client writes).

#include <algorithm>

#include "diagnosis/text.h"

#include "base/path_text.h"
#include "diagnosis/rules.h"
#include "diagnosis/rules_internal.h"
#include "toolcfg/claude.h"
#include "toolcfg/jsonedit.h"

namespace corvalet::diagnosis {
namespace {

constexpr std::string_view kAPIKey = "ANTHROPIC_API_KEY";
constexpr std::string_view kModel = "ANTHROPIC_MODEL";

struct Scope {
    const FileFact* file;
    std::string kind;  // "managed", "local", "project", "user"
    std::optional<toolcfg::ClaudeDoc> doc;
};

std::optional<std::string> envValue(const Scope& sc, std::string_view name) {
    if (!sc.doc || !sc.doc->env.has(name)) return std::nullopt;
    return toolcfg::rawString(sc.doc->env.get(name));
}

std::string scopeText(const Scope& sc) {
    if (sc.kind == "managed") return "托管配置 " + sc.file->path;
    if (sc.kind == "local") return "项目个人配置 " + sc.file->path;
    if (sc.kind == "project") return "项目配置 " + sc.file->path;
    return sc.file->path;
}

// The project folder of a .claude/settings(.local).json file.
std::string projectFolder(const FileFact& f) {
    return base::pathToUtf8(base::pathFromUtf8(f.path).parent_path().parent_path());
}

std::string shown(std::string_view name, const std::string& value) {
    return name == toolcfg::kClaudeToken || name == kAPIKey ? maskSecret(value) : value;
}

}  // namespace

Section diagnoseClaude(const Snapshot& s) {
    const ToolFacts& t = s.claude;
    Section out{.id = std::string(toolcfg::kClaudeCode), .title = "Claude Code"};
    bool taken = t.record.has_value();

    // The scopes, highest first, each parsed when it can be.
    std::vector<Scope> scopes;
    scopes.push_back({&t.managedFile, "managed", {}});
    for (const auto& f : t.projectFiles) {
        scopes.push_back({&f, f.path.ends_with("settings.local.json") ? "local" : "project", {}});
    }
    scopes.push_back({&t.userFile, "user", {}});
    for (auto& sc : scopes) {
        bool userFile = sc.kind == "user";
        const char* level = userFile && taken ? kProblem : kWarning;
        if (auto trouble = detail::fileTrouble(*sc.file, "claude", level)) {
            out.findings.push_back(*trouble);
            continue;
        }
        if (!sc.file->exists) continue;
        auto doc = toolcfg::claudeLoad(sc.file->bytes);
        if (!doc) {
            out.findings.push_back(Finding{
                .id = "claude.bad-json",
                .level = level,
                .title = formatText("{} 不是合法的 JSON", sc.file->path),
                .detail = doc.error().text() + "。Claude Code 读不了这个文件里的设置。",
                .fix = "用编辑器修正这个文件（或在 Corvalet 的配置编辑里点「格式化」查看错误）。",
                .command = sc.file->path,
            });
            continue;
        }
        sc.doc = std::move(*doc);
    }

    // What the client wrote: the user file's values while a takeover is in force.
    const Scope& user = scopes.back();
    std::optional<std::string> wroteURL = taken ? envValue(user, toolcfg::kClaudeBaseURL) : std::nullopt;
    std::optional<std::string> wroteToken = taken ? envValue(user, toolcfg::kClaudeToken) : std::nullopt;

    // The effective values with their sources.
    for (std::string_view name : {toolcfg::kClaudeBaseURL, toolcfg::kClaudeToken, kAPIKey, kModel}) {
        std::string value, from;
        for (const auto& sc : scopes) {
            if (auto v = envValue(sc, name)) {
                value = *v, from = scopeText(sc);
                break;
            }
        }
        if (from.empty()) {
            if (const auto* e = findEnv(s, name)) value = e->value, from = e->source;
        }
        if (from.empty()) {
            if (name == toolcfg::kClaudeBaseURL) out.facts.push_back({std::string(name), "未设置（官方地址）"});
            continue;
        }
        out.facts.push_back({std::string(name), shown(name, value) + "（来自 " + from + "）"});
    }

    if (taken) {
        // Values of a higher scope that win over what the client wrote. In a session only the
        // highest scope that sets a name counts: the managed file's over everything, a project's
        // settings.local.json over the same project's settings.json. Each project folder is a
        // session of its own.
        std::vector<std::pair<std::string, std::string_view>> setAbove;  // folder ("" managed), name
        for (const auto& sc : scopes) {
            if (sc.kind == "user") break;
            std::string folder = sc.kind == "managed" ? std::string() : projectFolder(*sc.file);
            for (std::string_view name : {toolcfg::kClaudeBaseURL, toolcfg::kClaudeToken}) {
                auto v = envValue(sc, name);
                auto hidden = [&](const std::string& f) {
                    return std::find(setAbove.begin(), setAbove.end(), std::pair{f, name}) != setAbove.end();
                };
                if (!v || hidden("") || hidden(folder)) continue;
                setAbove.emplace_back(folder, name);
                const auto& wrote = name == toolcfg::kClaudeBaseURL ? wroteURL : wroteToken;
                if (wrote && *v == *wrote) continue;
                bool managed = sc.kind == "managed";
                Finding f{
                    .id = managed ? "claude.managed-override" : "claude.project-override",
                    .level = kProblem,
                    .title = formatText("{} 盖过了 Corvalet 写入的{}", scopeText(sc),
                                        name == toolcfg::kClaudeBaseURL ? "线路地址" : "密钥"),
                    .detail = formatText(
                        "这里的 env.{} = {}，优先级高于 Corvalet 写入的 {}（{}），Claude Code 会用它。", name,
                        shown(name, *v), user.file->path, wrote ? shown(name, *wrote) : std::string("未设置")),
                    .command = sc.file->path,
                };
                if (managed) {
                    f.fix = formatText(
                        "这是管理员部署的托管配置，Claude Code 不允许别的设置盖过它，Corvalet 也不会改它。"
                        "请管理员删除其中 env 里的 {}。",
                        name);
                    f.command = s.platform == "windows" ? "notepad \"" + sc.file->path + "\"（以管理员身份）"
                                                        : "sudoedit " + sc.file->path;
                } else {
                    f.fix = formatText(
                        "编辑这个项目文件，删掉 env 里的 {}（只在这个项目里生效）。Corvalet 不会替你改项目文件。",
                        name);
                }
                out.findings.push_back(std::move(f));
            }
        }
        // An API key anywhere: sent along with the client's token.
        bool keyFound = false;
        for (const auto& sc : scopes) {
            if (auto v = envValue(sc, kAPIKey); v && !v->empty()) {
                keyFound = true;
                out.findings.push_back(Finding{
                    .id = "claude.api-key",
                    .level = kProblem,
                    .title = formatText("{} 里还有一把 ANTHROPIC_API_KEY", sc.file->path),
                    .detail = formatText(
                        "这里的 env.ANTHROPIC_API_KEY = {} 会和 Corvalet 写入的 ANTHROPIC_AUTH_TOKEN 同时生效："
                        "Claude Code 会提示认证冲突，请求里也会带上这把旧密钥。",
                        maskSecret(*v)),
                    .fix = sc.kind == "user" ? "删掉这个文件 env 里的 ANTHROPIC_API_KEY。"
                                             : "编辑这个文件，删掉 env 里的 ANTHROPIC_API_KEY。Corvalet 不会替你改它。",
                    .command = sc.file->path,
                });
            }
        }
        if (const auto* e = findEnv(s, kAPIKey); e && !e->value.empty() && !keyFound) {
            Finding f{
                .id = "claude.api-key",
                .level = kProblem,
                .title = "新终端的环境里有 ANTHROPIC_API_KEY",
                .detail = formatText(
                    "{} 设置了 ANTHROPIC_API_KEY = {}。它会和 Corvalet 写入的 ANTHROPIC_AUTH_TOKEN 同时生效："
                    "Claude Code 会提示认证冲突，请求里也会带上这把旧密钥。",
                    e->source, maskSecret(e->value)),
            };
            detail::envRemoval(*e, f);
            out.findings.push_back(std::move(f));
        }
        for (const auto& sc : scopes) {
            if (!sc.doc || !sc.doc->root.has("apiKeyHelper")) continue;
            out.findings.push_back(Finding{
                .id = "claude.api-key-helper",
                .level = kWarning,
                .title = formatText("{} 设置了 apiKeyHelper", sc.file->path),
                .detail = formatText(
                    "apiKeyHelper = {}：Claude Code 会运行这个命令取密钥，取到的密钥可能盖过 Corvalet 写入的密钥。",
                    sc.doc->root.get("apiKeyHelper")),
                .fix = "不需要时删掉这个文件里的 apiKeyHelper。",
                .command = sc.file->path,
            });
        }
    }

    bool managedReported = false;
    for (const auto& f : out.findings) managedReported = managedReported || f.id == "claude.managed-override";
    if (scopes.front().doc && !managedReported) {
        out.findings.push_back(Finding{
            .id = "claude.managed-file",
            .level = kInfo,
            .title = "这台电脑有管理员部署的 Claude Code 托管配置",
            .detail = formatText("{} 里的设置优先于其它所有设置，Corvalet 不会改它。它现在没有改线路和密钥。",
                                 t.managedFile.path),
        });
    }
    detail::finishToolSection(s, t, {{"用户配置", &t.userFile}, {"托管配置", &t.managedFile}}, out);
    return out;
}

}  // namespace corvalet::diagnosis
