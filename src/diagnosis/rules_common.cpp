// Rules that both tools share: files that cannot be used, the takeover, the programs on the PATH,
// and the line and the account.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "diagnosis/text.h"

#include "base/crypto.h"
#include "diagnosis/rules.h"
#include "diagnosis/rules_internal.h"
#include "toolcfg/claude.h"
#include "toolcfg/codex.h"

namespace corvalet::diagnosis {

// Keeps a short prefix ending in a dash, if there is one, and the last four characters, so that
// two keys can be told apart without showing either. A 15 character "sk-abcdefghijkl" becomes
// "sk-…ijkl". The length test also guarantees that the tail's start cannot fall below zero.
std::string maskSecret(std::string_view value) {
    // Short values would be half shown by a tail: hide them whole.
    if (value.size() < 12) return "（已隐藏）";
    std::string out;
    auto dash = value.find('-');
    // Only a dash among the first five characters counts as the end of a prefix. One further in is
    // probably part of the value, so nothing before it is shown.
    if (dash != std::string_view::npos && dash <= 4) out = std::string(value.substr(0, dash + 1));
    out += "…";
    out += value.substr(value.size() - 4);
    return out;
}

// Strict check of a whole buffer, used by fileTrouble before a file's text is parsed. Empty input
// passes. ASCII takes the short path; any other character is decoded in full so that its value can
// be checked as well as its bit pattern.
bool isUtf8(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size()) {
        auto c = static_cast<unsigned char>(b[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // n is the number of continuation bytes the lead byte promises, and cp collects the
        // payload bits. For E4 B8 AD, n is 2 and cp goes from 0x4 to 0x138 to 0x4E2D.
        int n = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            // Reached by a continuation byte with no lead before it and by lead bytes of 0xF8 and
            // above.
            return false;
        }
        // i + n is the index of the character's last byte, so a sequence cut off by the end of the
        // buffer is refused before the loop reads past it.
        if (i + n >= b.size()) return false;
        for (int k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(b[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by the number of continuation bytes and holds the smallest value
        // that needs that many. C0 AF decodes to 0x2F, which is below 0x80 and would have fitted
        // in one byte, so it is refused.
        if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n + 1;
    }
    return true;
}

namespace detail {

// Anything other than Codex is named Claude Code, so a third tool would need its own case here.
std::string toolName(std::string_view tool) { return tool == toolcfg::kCodex ? "Codex" : "Claude Code"; }

// Nothing is returned both for a usable file and for one that does not exist, so callers must
// still test `exists` themselves. The read problem is tested before the encoding, because the
// bytes of a file that failed to read say nothing about it.
std::optional<Finding> fileTrouble(const FileFact& f, std::string_view idPrefix, const char* level) {
    if (!f.exists) return std::nullopt;
    Finding out{.id = std::string(idPrefix) + ".unreadable", .level = level, .command = f.path};
    if (!f.problem.empty()) {
        out.title = formatText("读不了 {}", f.path);
        out.detail = f.problem + "。这一项没有检查，其余照常检查。";
        out.fix = "检查这个文件：它应当是一个普通的文本文件，当前用户可以读取。";
        return out;
    }
    if (!isUtf8(f.bytes)) {
        out.id = std::string(idPrefix) + ".not-utf8";
        out.title = formatText("{} 不是 UTF-8 编码", f.path);
        out.detail = "工具按 UTF-8 读取这个文件，其它编码（例如 GBK）里的中文会变成乱码或让解析失败。";
        out.fix = "用编辑器把它另存为 UTF-8 编码。";
        return out;
    }
    return std::nullopt;
}

Fact fileFact(std::string_view label, const FileFact& f) {
    std::string v = f.path;
    if (!f.exists) {
        v += "（不存在）";
    } else if (!f.problem.empty()) {
        v += "（" + f.problem + "）";
    } else {
        // Sixteen hex digits are enough to compare two files by eye; checkTakeover compares the
        // full digest.
        v += formatText("（{} 字节，SHA-256 {}）", f.bytes.size(), base::sha256Hex(f.bytes).substr(0, 16));
    }
    // Added for missing files too, which is how a link whose target is gone can be recognised.
    if (!f.linkTarget.empty()) v += "，是链接，指向 " + f.linkTarget;
    return Fact{std::string(label), v};
}

// Gives -1, 0 or 1, or nothing when either side has no usable number, and the caller decides what
// unknown means. Parts are compared as numbers, so 0.134.0 is above 0.99.0, which a text
// comparison would get wrong.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto parse = [](std::string_view v) -> std::optional<std::vector<long>> {
        std::vector<long> parts;
        std::string cur;
        for (char c : v) {
            if (c >= '0' && c <= '9') {
                cur += c;
            } else if (c == '.' && !cur.empty()) {
                parts.push_back(std::strtol(cur.c_str(), nullptr, 10));
                cur.clear();
            } else {
                // Stops at the first character that does not fit, so a suffix is ignored and
                // 0.134.0-alpha equals 0.134.0. Text that starts with a letter, or breaks off
                // right after a dot, leaves no current part and gives no version.
                break;
            }
        }
        if (cur.empty()) return std::nullopt;
        parts.push_back(std::strtol(cur.c_str(), nullptr, 10));
        return parts;
    };
    auto pa = parse(a), pb = parse(b);
    if (!pa || !pb) return std::nullopt;
    for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
        // The shorter version is padded with zeros, which makes 1.2 equal to 1.2.0.
        long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Picks the first x.y.z out of a program's version output: "codex-cli 0.134.0" gives "0.134.0". A
// number with only two parts does not match, and the result is then empty.
std::string versionIn(std::string_view text) {
    static const std::regex re(R"((\d+\.\d+\.\d+))");
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(text.begin(), text.end(), m, re)) return m[1].str();
    return {};
}

// Overwrites only the fix and the command. With a known removal command the user gets exactly
// that; otherwise the command is a search through the usual shell start-up files, since the place
// that sets the variable is not known.
void envRemoval(const EnvFact& e, Finding& f) {
    if (!e.removeCommand.empty()) {
        f.fix = formatText("在{}里删掉 {}，然后重新打开终端。Corvalet 不会替你改它。", e.source, e.name);
        f.command = e.removeCommand;
    } else {
        f.fix = formatText(
            "找到设置 {} 的地方（{}，常见的是 shell 的启动文件，如 ~/.bashrc、~/.profile），删掉那一行，"
            "然后重新打开终端。Corvalet 不会替你改它。",
            e.name, e.source);
        f.command = "grep -n " + e.name + " ~/.bashrc ~/.profile ~/.bash_profile ~/.zshrc ~/.zshenv";
    }
}

namespace {

// What the file holds of the client's own values, in words, and whether they are intact.
struct ManagedState {
    bool intact = false;
    std::string what;  // which managed values differ
};

// The record must be set, and the file should have been read, since its bytes are parsed here.
// Only the values a merge takeover writes are examined, so edits to other keys leave the state
// intact. That is how checkTakeover tells a harmless edit from one that changes the line or key.
ManagedState managedState(const ToolFacts& t) {
    const auto& r = *t.record;
    if (t.tool == toolcfg::kClaudeCode) {
        auto v = toolcfg::claudeManagedValues(t.userFile.bytes);
        if (!v) return {false, "文件不是合法的 JSON（" + v.error().text() + "）"};
        std::vector<std::string> bad;
        if (v->baseURL != r.Endpoint) bad.push_back("env.ANTHROPIC_BASE_URL");
        // The address is compared with the record, but the token is only tested for being present.
        if (v->token.empty()) bad.push_back("env.ANTHROPIC_AUTH_TOKEN");
        if (bad.empty()) return {true, {}};
        return {false, formatText("{} 不再是 Corvalet 写入的值", joinText(bad, "、"))};
    }
    auto doc = toolcfg::parseTOMLText(t.userFile.bytes);
    std::vector<std::string> bad;
    auto top = doc.topLine("model_provider");
    auto provider = top ? toolcfg::lineStringValue(doc.lines[*top]) : std::nullopt;
    // A missing line and a value that is not a string both become an empty string, which differs
    // from the client's provider and is reported the same way.
    if (provider.value_or("") != toolcfg::kCodexProviderID) bad.push_back("model_provider");
    auto expect = [&](std::string_view key, std::string_view want) {
        if (toolcfg::codexManagedValue(t.userFile.bytes, key) != want) {
            bad.push_back(formatText("model_providers.corvalet.{}", key));
        }
    };
    // The record keeps the address without the /v1 that Codex's base_url carries, so it has to be
    // added before comparing.
    expect("base_url", r.Endpoint + "/v1");
    expect("env_key", toolcfg::kEnvKeyName);
    expect("wire_api", toolcfg::kCodexWireAPI);
    if (bad.empty()) return {true, {}};
    return {false, formatText("{} 不再是 Corvalet 写入的值", joinText(bad, "、"))};
}

// What Restore would do with the file as it is now, in words.
std::string restoreOutcome(const ToolFacts& t, const FileFact& backup) {
    const auto& r = *t.record;
    std::string envPart = r.EnvSet ? "，并删除用户环境变量 CORVALET_API_KEY" : "";
    // Comes first because every later branch for a file that existed before the takeover needs the
    // backup's bytes. A file that did not exist has no backup and passes.
    if (r.Existed && !backup.readable()) return "无法还原：备份文件不可用" + envPart;
    // In replace mode, or when the current file is gone, there are no later edits to merge, so the
    // outcome follows from whether a file existed before.
    if (r.Mode == toolcfg::kModeReplace || !t.userFile.exists) {
        return (r.Existed ? "把文件恢复成接管前的原样（字节不变）" : "删除这个文件（接管前它不存在）") + envPart;
    }
    if (t.tool == toolcfg::kClaudeCode) {
        auto d = toolcfg::claudeRestore(t.userFile.bytes, backup.bytes, r.Existed);
        if (!d) return "无法还原：" + d.error().text();
        if (d->Delete) return "删除这个文件（接管前它不存在，之后也没有别的内容）" + envPart;
        // The merged result is compared byte for byte with the backup, so an exact restore is
        // promised only when nothing else in the file would differ.
        if (r.Existed && d->Content == backup.bytes) return "把文件恢复成接管前的原样（字节不变）" + envPart;
        return "只把线路和密钥恢复成接管前的值，保留你之后做的其它改动" + envPart;
    }
    auto d = toolcfg::codexRestore(t.userFile.bytes, backup.bytes, r.Existed, r.AddedModel);
    if (d.Delete) return "删除这个文件（接管前它不存在，之后也没有别的内容）" + envPart;
    if (r.Existed && d.Content == backup.bytes) return "把文件恢复成接管前的原样（字节不变）" + envPart;
    return "只把 Corvalet 管理的键恢复成接管前的样子，保留你之后做的其它改动" + envPart;
}

// The backup's name as the takeover makes it: <file name>.<yyyymmdd-hhmmss>.orig
bool backupNameFits(const toolcfg::Record& r) {
    // Cuts at either kind of slash, so Windows and Unix paths both work, and a bare name is
    // returned whole.
    auto base = [](std::string_view p) {
        auto cut = p.find_last_of("/\\");
        return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
    };
    static const std::regex stamp(R"(\.\d{8}-\d{6}\.orig$)");
    std::string b = base(r.Backup), f = base(r.File);
    // starts_with has to be tested first: it guarantees that the name is at least as long as f,
    // without which substr could throw. What remains must be the stamp and nothing more, so
    // config.toml.old.<stamp>.orig does not fit config.toml.
    return b.starts_with(f) && std::regex_match(b.substr(f.size()), stamp);
}

}  // namespace

void checkTakeover(const Snapshot& s, const ToolFacts& t, Section& out) {
    (void)s;
    // Everything below reads the record, as do managedState and restoreOutcome, so a tool that was
    // never taken over ends here with a single fact.
    if (!t.record) {
        out.facts.push_back({"接管", "没有：Corvalet 没有改动这个工具的文件"});
        return;
    }
    const auto& r = *t.record;
    bool merge = r.Mode == toolcfg::kModeMerge;
    out.facts.push_back({"接管", merge ? formatText("Corvalet 密钥（线路 {}），{} 写入", r.Endpoint, r.AppliedAt)
                                       : formatText("自定义配置（整份替换），{} 写入", r.AppliedAt)});
    std::string name = toolName(t.tool);

    if (!t.userFile.exists) {
        out.findings.push_back(Finding{
            .id = "takeover.file-missing",
            .level = kProblem,
            .title = formatText("{} 的配置文件已被删除", name),
            .detail = formatText("Corvalet 接管后写入了 {}，现在它不在了，{} 不会再用 Corvalet 的线路和密钥。",
                                 t.userFile.path, name),
            .fix = "重新应用当前配置，Corvalet 会把文件写回去。",
            .action = kFixReapply,
        });
    } else if (t.userFile.readable() && base::sha256Hex(t.userFile.bytes) != r.WrittenSHA) {
        if (!merge) {
            out.findings.push_back(Finding{
                .id = "takeover.edited",
                .level = kWarning,
                .title = formatText("{} 的自定义配置文件在切换后被改过", name),
                .detail =
                    formatText("{} 已经不是 Corvalet 写入的内容。切回官方配置时会从备份整份还原，这些改动会丢失。",
                               t.userFile.path),
                .fix = "想保留这些改动，请把它们写进这份自定义配置（首页的配置编辑），或重新应用当前配置放弃它们。",
                .action = kFixReapply,
            });
        } else if (auto m = managedState(t); m.intact) {
            out.findings.push_back(Finding{
                .id = "takeover.edited-other-keys",
                .level = kInfo,
                .title = formatText("{} 的配置文件在切换后改过其它内容", name),
                .detail = "Corvalet 写入的线路和密钥都还在；改动的是其它键，它们会一直保留，还原时也不会动。",
            });
        } else {
            out.findings.push_back(Finding{
                .id = "takeover.edited",
                .level = kProblem,
                .title = formatText("{} 里 Corvalet 写入的内容被改过", t.userFile.path),
                .detail = m.what + formatText("。{} 现在用的不是你在 Corvalet 里选的线路或密钥。", name),
                .fix = "重新应用当前配置：只改回 Corvalet 管理的几项，其它内容原样保留。",
                .action = kFixReapply,
            });
        }
    }

    FileFact backup = t.backup;
    // A backup is expected only when there was a file before the takeover; without one, its
    // absence is normal and gets a plain fact. Whether the backup can be read is settled before
    // its name is checked.
    if (r.Existed) {
        out.facts.push_back(fileFact("接管前的备份", backup));
        if (!backup.readable()) {
            out.findings.push_back(Finding{
                .id = "takeover.backup-missing",
                .level = kProblem,
                .title = formatText("{} 接管前的备份不可用", name),
                .detail = formatText("记录里的备份 {} {}。没有它就无法把文件恢复成接管前的样子。", r.Backup,
                                     backup.exists ? backup.problem : std::string("不存在")),
                .fix = "先不要切回官方配置；自己保存一份当前文件，再检查数据目录下的 backups 文件夹。",
                .command = r.Backup,
            });
        } else if (!backupNameFits(r)) {
            out.findings.push_back(Finding{
                .id = "takeover.backup-mismatch",
                .level = kWarning,
                .title = formatText("{} 的备份和接管记录对不上", name),
                .detail = formatText("记录里的备份 {} 不是为 {} 做的备份。", r.Backup, r.File),
                .fix = "还原前请先核对这个备份文件的内容。",
                .command = r.Backup,
            });
        }
    } else {
        out.facts.push_back({"接管前的备份", "无需备份：接管前文件不存在"});
    }
    out.facts.push_back({"还原会", restoreOutcome(t, backup)});
}

// Describes what a new terminal would run and what the client launches. At most one finding comes
// out: a hidden native program takes precedence over a mere difference between the two.
void checkPrograms(const Snapshot& s, const ToolFacts& t, Section& out) {
    (void)s;
    auto kindText = [](const std::string& k) {
        return k == "native" ? "原生程序" : k == "npm" ? "npm 启动脚本" : "脚本";
    };
    if (t.onPath.empty()) {
        out.facts.push_back({"新终端运行", "PATH 里找不到"});
    }
    for (std::size_t i = 0; i < t.onPath.size(); ++i) {
        const auto& p = t.onPath[i];
        std::string v = formatText("{}（{}{}）", p.path, kindText(p.kind), p.version.empty() ? "" : "，" + p.version);
        // PATH order decides: the first entry is what a terminal runs, and every later one is
        // hidden behind it.
        out.facts.push_back({i == 0 ? "新终端运行" : "被它遮住", v});
    }
    out.facts.push_back({"客户端启动", t.launched.empty() ? "找不到可启动的程序" : t.launched});
    // The facts above are given even with nothing on the PATH, but front() below needs at least
    // one entry.
    if (t.onPath.empty()) return;
    const auto& first = t.onPath.front();
    auto native =
        std::find_if(t.onPath.begin(), t.onPath.end(), [](const ProgramFact& p) { return p.kind == "native"; });
    // Only a native program sitting behind a script is reported here. If the first entry is
    // native, or none is, the order is left alone and the comparison with the launched program
    // applies.
    if (first.kind != "native" && native != t.onPath.end()) {
        std::string pkg = t.tool == toolcfg::kCodex ? "@openai/codex" : "@anthropic-ai/claude-code";
        out.findings.push_back(Finding{
            .id = "program.shadowed",
            .level = kWarning,
            .title = formatText("新终端里的 {} 是{}，它遮住了原生程序", toolName(t.tool), kindText(first.kind)),
            .detail = formatText("PATH 先找到 {}{}，排在后面的原生程序 {}{} 不会被运行。两者版本和设置可能不同。",
                                 first.path, first.version.empty() ? "" : "（" + first.version + "）", native->path,
                                 native->version.empty() ? "" : "（" + native->version + "）"),
            .fix = "卸载 npm 版本，或把原生程序所在的文件夹排到 PATH 的前面。",
            .command = first.kind == "npm" ? "npm uninstall -g " + pkg : first.path,
        });
    } else if (!t.launched.empty() && first.path != t.launched) {
        out.findings.push_back(Finding{
            .id = "program.differs",
            .level = kInfo,
            .title = "新终端和客户端运行的不是同一个程序",
            .detail = formatText("新终端运行 {}，客户端启动 {}。", first.path, t.launched),
        });
    }
}

// Called at the end of a tool's section, after its own facts. The named files are listed even when
// missing, because their absence is informative; project files appear only when they exist, so the
// report is not filled with places that were merely looked at.
void finishToolSection(const Snapshot& s, const ToolFacts& t,
                       std::initializer_list<std::pair<std::string_view, const FileFact*>> files, Section& out) {
    for (const auto& [label, file] : files) out.facts.push_back(fileFact(label, *file));
    for (const auto& f : t.projectFiles) {
        if (f.exists) out.facts.push_back(fileFact("项目配置", f));
    }
    checkTakeover(s, t, out);
    checkPrograms(s, t, out);
}

}  // namespace detail

Section diagnoseLine(const Snapshot& s) {
    Section out{.id = "line", .title = "线路与账户"};
    // The line and account come from the running client. Without it the section says so, and the
    // proxy variables further down are still reported.
    if (!s.live) {
        out.facts.push_back({"线路", "需要客户端：打开 Corvalet 客户端后才能查看当前线路和最近的探测"});
        out.facts.push_back({"账户", "需要客户端：打开 Corvalet 客户端并登录后才能查看密钥和余额"});
    } else {
        const auto& l = *s.live;
        out.facts.push_back({"当前线路", l.lineName.empty() ? l.lineURL : l.lineName + "（" + l.lineURL + "）"});
        out.facts.push_back({"最近探测", l.lastProbe.empty() ? "还没有探测" : l.lastProbe});
        if (l.lineDown) {
            out.findings.push_back(Finding{
                .id = "line.down",
                .level = kWarning,
                .title = "当前线路最近探测失败",
                .detail = formatText("{} 最近没有应答，工具的请求可能失败。", l.lineURL),
                .fix = "在「设置」里点「重新检测」，或选择自动模式让客户端切到健康的线路。",
            });
        }
        if (!l.signedIn) {
            out.facts.push_back({"账户", "未登录"});
        } else {
            out.facts.push_back(
                {"所选密钥", l.keyName.empty() ? "未选择" : l.keyName + (l.keyActive ? "（启用）" : "（已停用）")});
            out.facts.push_back({"余额", l.balance.empty() ? "暂时无法读取" : l.balance});
            if (!l.keyActive) {
                out.findings.push_back(Finding{
                    .id = "account.key-inactive",
                    .level = kProblem,
                    .title = "所选密钥已停用",
                    .detail = formatText("密钥「{}」在账户里已停用，用它的工具会被服务拒绝。", l.keyName),
                    .fix = "在首页为工具选择一把启用的密钥，或在用户面板重新启用它。",
                });
            }
        }
    }
    bool anyProxy = false;
    // Both spellings are looked up because programs differ in which one they read, and each one
    // found is listed with its source. NO_PROXY counts too, so the closing "none" fact means that
    // none of the eight is set.
    for (const char* n :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
        if (const auto* e = findEnv(s, n)) {
            anyProxy = true;
            out.facts.push_back({std::string("代理 ") + n, e->value + "（" + e->source + "）"});
        }
    }
    if (!anyProxy) out.facts.push_back({"代理", "新终端里没有代理变量"});
    // No probe result means no statement about the proxy, rather than a guess from the variables.
    if (s.proxyProbe) {
        const auto& p = *s.proxyProbe;
        if (p.ok) {
            out.facts.push_back({"经代理访问线路", "正常：" + p.line + " 通过 " + p.proxy + " 可以访问"});
        } else {
            std::string host = p.line;
            if (auto at = host.find("://"); at != std::string::npos) host = host.substr(at + 3);
            if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
            if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
            out.findings.push_back(Finding{
                .id = "proxy.refuses-line",
                .level = kProblem,
                .title = "新终端的代理连不上当前线路",
                .detail = formatText("新终端里的 {} = {}，通过它访问 {} 失败：{}。在终端里启动的工具会连不上服务。",
                                     p.variable, p.proxy, p.line, p.error),
                .fix = formatText("检查代理是否在运行；不需要代理访问这条线路时，把 {} 加进 NO_PROXY。", host),
                .command = "NO_PROXY=" + host,
            });
        }
    }
    return out;
}

// The section order is fixed: Claude Code, Codex, then the line and account. Sorting waits until
// all sections are complete, because diagnoseCodex relies on the last finding being the one it has
// just added.
Report diagnose(const Snapshot& s) {
    Report r;
    r.sections.push_back(diagnoseClaude(s));
    r.sections.push_back(diagnoseCodex(s));
    r.sections.push_back(diagnoseLine(s));
    // Findings first within a section: what needs attention before what is only noted.
    for (auto& sec : r.sections) {
        // A stable sort keeps findings of the same level in the order the checks produced them.
        // Any level other than problem or warning ranks last.
        std::stable_sort(sec.findings.begin(), sec.findings.end(), [](const Finding& a, const Finding& b) {
            auto rank = [](const std::string& l) { return l == kProblem ? 0 : l == kWarning ? 1 : 2; };
            return rank(a.level) < rank(b.level);
        });
    }
    return r;
}

}  // namespace corvalet::diagnosis
