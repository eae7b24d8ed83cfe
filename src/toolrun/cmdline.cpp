/*
 * Builds the texts that starting a Windows process needs: the command line, the environment block
 * and readable exit codes. An ordinary program goes through windowsCommandLine, which quotes each
 * argument for the usual C runtime parsing. A batch file is read by cmd.exe, whose rules differ,
 * so batchCommandLine builds its line separately, with an interpreter path such as comSpec gives.
 * The functions work on plain values and call no Windows API.
 */
#include "toolrun/cmdline.h"

#include <cstdio>

#include "toolrun/ascii.h"

namespace corvalet::toolrun {

std::string windowsExtension(std::string_view path) {
    auto sep = path.find_last_of("/\\");
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    // The dot is searched in the last path component only, so "C:\a.b\tool" has no extension,
    // while "C:\x\Run.CMD" gives ".cmd".
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return asciiLower(name.substr(dot));
}

bool isBatchFile(std::string_view path) {
    std::string ext = windowsExtension(path);
    return ext == ".bat" || ext == ".cmd";
}

namespace {

bool hasUnsafeChar(std::string_view text) {
    // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    return text.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos;
}

}  // namespace

base::Result<std::string> batchCommandLine(std::string_view interpreter, std::string_view script) {
    if (script.empty()) return base::fail("没有指定要启动的程序");
    if (hasUnsafeChar(script)) {
        return base::fail(base::errorf("程序路径含有无法安全处理的字符（双引号或换行），已拒绝启动：%q", {script}));
    }
    if (interpreter.empty() || hasUnsafeChar(interpreter)) return base::fail("找不到 cmd.exe");
    std::string escaped;
    for (char c : script) {
        // cmd.exe expands %NAME% even inside quotes. In the replacement, "%cd:~,%" is an empty
        // substring of the current folder, so only the first "%" is left: a script named "a%b" is
        // passed as "a%%cd:~,%b" and read as "a%b".
        if (c == '%')
            escaped += "%%cd:~,%";
        else
            escaped += c;
    }
    // /D skips AutoRun commands, /V:OFF keeps "!" literal, and /S makes cmd.exe strip just the
    // outermost pair of quotes after /C. The doubled quotes leave one pair around the script, so a
    // path with spaces stays one word.
    return "\"" + std::string(interpreter) + "\" /D /V:OFF /S /C \"\"" + escaped + "\"\"";
}

// The result is empty when neither variable is set, and batchCommandLine answers an empty
// interpreter with an error.
std::string comSpec(const std::function<std::string(const char*)>& getEnv) {
    std::string configured = getEnv("ComSpec");
    if (!configured.empty()) return configured;
    std::string root = getEnv("SystemRoot");
    if (root.empty()) return {};
    if (root.back() != '\\' && root.back() != '/') root += '\\';
    return root + "System32\\cmd.exe";
}

// Backslashes are special only in front of a quote, so they are counted until the next character
// shows what they mean. An empty argument becomes "" because it would otherwise vanish from the
// line.
std::string quoteWindowsArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote itself: two
        // backslashes and a quote become five backslashes and a quote.
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string joinWindowsCommandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += quoteWindowsArg(a);
    }
    return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args,
                               const std::string& verbatim) {
    // A verbatim line is already complete, so program and args are ignored and nothing is quoted a
    // second time.
    if (!verbatim.empty()) return verbatim;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return joinWindowsCommandLine(argv);
}

// A later entry replaces an earlier one of the same name, ignoring ASCII case, but takes its place
// in the order: "Path=a", "X=1", "PATH=b" gives "PATH=b", "X=1".
std::vector<std::string> envBlockEntries(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    std::vector<std::string> names;  // lower-cased, parallel to out
    for (const auto& e : entries) {
        if (e.empty()) continue;
        // A leading "=" belongs to the name (cmd.exe keeps "=C:=C:\dir" entries).
        auto eq = e.find('=', 1);
        std::string name =
            asciiLower(eq == std::string::npos ? std::string_view(e) : std::string_view(e).substr(0, eq));
        bool replaced = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                out[i] = e;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            names.push_back(name);
            out.push_back(e);
        }
    }
    return out;
}

namespace {

// UTF-8 to UTF-16; fails on malformed input.
base::Result<std::u16string> utf16(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t len;
        if (b < 0x80)
            cp = b, len = 1;
        else if ((b & 0xE0) == 0xC0)
            cp = b & 0x1F, len = 2;
        else if ((b & 0xF0) == 0xE0)
            cp = b & 0x0F, len = 3;
        else if ((b & 0xF8) == 0xF0)
            cp = b & 0x07, len = 4;
        else
            return base::fail("环境变量不是有效的 UTF-8 文本");
        // Checked before the continuation bytes are read, so a sequence cut off at the end fails
        // instead of reading past the text.
        if (i + len > text.size()) return base::fail("环境变量不是有效的 UTF-8 文本");
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return base::fail("环境变量不是有效的 UTF-8 文本");
            cp = (cp << 6) | (c & 0x3F);
        }
        // Code points above 0xFFFF need a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, which
        // splits into 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

}  // namespace

base::Result<std::u16string> envBlock(const std::vector<std::string>& entries) {
    std::u16string block;
    for (const auto& e : envBlockEntries(entries)) {
        // A NUL would end the entry early and turn the remainder into an entry of its own. The
        // message quotes only the text before the first "=", which keeps the value out of it.
        if (e.find('\0') != std::string::npos)
            return base::fail(base::errorf("环境变量含有 NUL 字符：%q", {e.substr(0, e.find('='))}));
        block += CV_TRY(utf16(e));
        block += u'\0';
    }
    // The block ends with an extra NUL after the last entry's own; an empty block still needs two.
    if (block.empty()) block += u'\0';
    block += u'\0';
    return block;
}

std::string formatExitCode(std::int64_t code) {
    // A negative code wraps to its unsigned form, and the mask below keeps its low 32 bits:
    // -1073741819 prints as 0xC0000005. Values up to 65535 stay decimal.
    auto u = static_cast<std::uint64_t>(code);
    if (u <= 65535) return std::to_string(u);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(u & 0xFFFFFFFFu));
    return buf;
}

// Modifier and lock keys do not count, so holding Ctrl or Shift for a combination does not end the
// wait, while the key pressed with it does. Key releases are ignored too.
bool endsKeyWait(const InputRecord& record) {
    if (record.EventType != 1 || !record.KeyDown) return false;
    switch (record.VKey) {
        case 16:
        case 17:
        case 18:  // Shift, Ctrl, Alt
        case 20:  // Caps Lock
        case 91:
        case 92:  // the Windows keys
        case 144:
        case 145:  // Num Lock, Scroll Lock
        case 160:
        case 161:
        case 162:
        case 163:
        case 164:
        case 165:  // left and right Shift, Ctrl, Alt
            return false;
        default:
            return true;
    }
}

}  // namespace corvalet::toolrun
