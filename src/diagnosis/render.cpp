/*
 * Turns a finished report into plain or coloured text. An optional header with versions and system
 * facts comes first, then the number of findings that need attention, then each section with its
 * findings before its facts. The pieces are joined unmasked, and the whole text goes through the
 * redactor once at the end, so additions must come before that last step.
 */
#include "diagnosis/render.h"

#include "diagnosis/text.h"

#include "config/build_config.h"

namespace corvalet::diagnosis {

namespace {

const char* levelWord(const std::string& level) {
    // level is a std::string, so this compares text, not pointers. A level that is neither problem
    // nor warning gets the word for info.
    return level == kProblem ? "问题" : level == kWarning ? "注意" : "说明";
}

const char* levelColor(const std::string& level) {
    return level == kProblem ? "\x1b[31m" : level == kWarning ? "\x1b[33m" : "\x1b[36m";
}

const char* actionText(const std::string& action) {
    if (action == kFixReapply) return "重新应用当前配置";
    if (action == kFixRestore) return "还原工具自己的配置";
    if (action == kFixRemoveProfileLine) return "删除这一行（先备份原文件）";
    return "";
}

}  // namespace

Redactor redactorFor(const Snapshot& s) { return Redactor(s.secrets, config::kKeyPrefix); }

std::string renderText(const Snapshot& s, const Report& r, const Redactor& redact, const RenderOptions& o) {
    std::string out;
    auto bold = [&](std::string_view t) { return o.color ? formatText("\x1b[1m{}\x1b[0m", t) : std::string(t); };
    out += bold("Corvalet 诊断") + "\n";
    if (o.header) {
        std::string versions = "Corvalet " + s.clientVersion;
        for (const auto* t : {&s.claude, &s.codex}) {
            std::string v;
            // Takes the first version known in PATH order; a program whose version could not be
            // read is passed over for the next one.
            for (const auto& p : t->onPath) {
                if (!p.version.empty()) {
                    v = p.version;
                    break;
                }
            }
            versions += formatText("；{} {}", t == &s.claude ? "Claude Code" : "Codex", v.empty() ? "（未找到）" : v);
        }
        out += "版本：" + versions + "\n";
        out += "系统：" + s.system.os + "\n";
        out += "语言：" + s.system.language + "\n";
        out += "代码页：" + s.system.codePage + "\n";
        out += std::string("客户端：") + (s.live ? "正在运行" : "未运行") + "\n";
    }
    int attention = 0;
    for (const auto& sec : r.sections) {
        // Adds 1 for each finding above info: a problem, two warnings and an info give 3. The test
        // is the one in Report::needsAttention, and the two must stay alike.
        for (const auto& f : sec.findings) attention += f.level != kInfo;
    }
    out += attention ? formatText("有 {} 项需要处理。\n", attention) : std::string("没有需要处理的问题。\n");
    for (const auto& sec : r.sections) {
        out += "\n" + bold(sec.title) + "\n";
        for (const auto& f : sec.findings) {
            std::string tag = formatText("[{}]", levelWord(f.level));
            // Only the tag is coloured, and the reset follows it directly, so the title keeps the
            // terminal's own colour.
            if (o.color) tag = std::string(levelColor(f.level)) + tag + "\x1b[0m";
            out += "  " + tag + " " + f.title + "\n";
            if (!f.detail.empty()) out += "      " + f.detail + "\n";
            if (!f.fix.empty()) out += "      怎么办：" + f.fix + "\n";
            if (!f.command.empty()) out += "      命令或文件：" + f.command + "\n";
            if (!f.action.empty()) out += std::string("      客户端里可一键修复：") + actionText(f.action) + "\n";
        }
        if (sec.findings.empty()) out += "  没有发现问题\n";
        for (const auto& fact : sec.facts) out += "  " + fact.label + "：" + fact.value + "\n";
    }
    return redact(out);
}

}  // namespace corvalet::diagnosis
