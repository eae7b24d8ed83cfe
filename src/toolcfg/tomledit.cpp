/*
 * Edits a TOML configuration as a list of lines rather than as a parsed tree, so that comments,
 * order and layout outside the edited spans survive. parseTOMLText splits a text into a tomlDoc,
 * and String() joins it again with the remembered line ending. In between, scan() sorts the lines
 * into headers, keys and the insides of multi-line values, and the lookups and edits rest on that
 * result. Line indexes hold only until the next edit, which is why methods scan afresh instead of
 * keeping them. ValidateTOML works on raw text with the same line helpers and reports the first
 * line whose shape is wrong.
 */
#include "toolcfg/tomledit.h"

#include "base/utf8.h"

#include <cstdint>

namespace corvalet::toolcfg {
namespace {

// parseTOMLText drops this mark and String() does not write it back.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the argument, so the text behind it must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isWS(s.front())) s.remove_prefix(1);
    while (!s.empty() && isWS(s.back())) s.remove_suffix(1);
    return s;
}

// Counts matches that do not overlap: six quotes in a row hold the delimiter """ twice, four hold
// it once. Callers use whether the count is odd to tell if a multi-line string is left open.
std::size_t countOf(std::string_view s, std::string_view sub) {
    std::size_t n = 0, pos = 0;
    while ((pos = s.find(sub, pos)) != std::string_view::npos) {
        ++n;
        pos += sub.size();
    }
    return n;
}

bool isBareKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// The value text of a key line: after the first "=" of the part before the comment, trimmed.
std::string valueOf(std::string_view line) {
    // The comment is cut off first, so an "=" inside a comment is not taken for the assignment.
    auto before = splitComment(line).first;
    auto eq = before.find('=');
    if (eq == std::string::npos) return {};
    // Copied into a string because the trimmed view points into the local `before`.
    return std::string(trim(std::string_view(before).substr(eq + 1)));
}

// The multi-line string delimiter a value opens, if any.
std::string_view opensMultiline(std::string_view value) {
    for (std::string_view d : {std::string_view("\"\"\""), std::string_view("'''")}) {
        // An odd count leaves the string open: `"""abc` counts 1 and opens it, `"""abc"""` counts
        // 2 and is already closed on its own line, which gives the empty result.
        if (value.starts_with(d)) return countOf(value, d) % 2 == 1 ? d : std::string_view();
    }
    return {};
}

}  // namespace

// Cuts the line at the first "#" outside quotes: `a = "x#y"  # note` gives `a = "x#y"` and `#
// note`. The second part keeps its "#" and is empty when there is no comment. Quote state starts
// anew with each call, so a line in the middle of a multi-line string is not understood here.
std::pair<std::string, std::string> splitComment(std::string_view line) {
    char quote = 0;
    std::size_t cut = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote) {
            // A backslash escapes only in double-quoted strings; in single-quoted ones TOML takes
            // it literally. Skipping the next character keeps `\"` from ending the string.
            if (quote == '"' && c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            cut = i;
            break;
        }
    }
    // The spaces before the comment belong to neither part, so joining the two does not give the
    // line back exactly.
    std::string_view before = line.substr(0, cut);
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
    return {std::string(before), std::string(line.substr(cut))};
}

std::string splitCommentText(std::string_view line) { return splitComment(line).second; }

// Gives the key as one flat name, dots included, without decoding escapes. Quotes round the whole
// key are dropped, so `"model" = 1` and `model = 1` are found under the same name. nullopt means
// that the line is blank, a comment, a header, or not in one of the two key forms below.
std::optional<std::string> keyOfLine(std::string_view line) {
    auto t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '[') return std::nullopt;
    std::size_t i = 0;
    while (i < line.size() && isWS(line[i])) ++i;
    // A bare key (dots included): ^\s*([A-Za-z0-9_.\-]+)\s*=
    std::size_t k = i;
    while (k < line.size() && isBareKeyChar(line[k])) ++k;
    if (k > i) {
        std::size_t j = k;
        while (j < line.size() && isWS(line[j])) ++j;
        // The "=" must follow directly after optional space; otherwise the word was not a whole
        // key.
        if (j < line.size() && line[j] == '=') return std::string(line.substr(i, k - i));
    }
    // A double-quoted key: ^\s*"([^"]+)"\s*=
    if (i < line.size() && line[i] == '"') {
        auto close = line.find('"', i + 1);
        // At least one character is required between the quotes, so `"" = 1` is not a key.
        if (close != std::string_view::npos && close > i + 1) {
            std::size_t j = close + 1;
            while (j < line.size() && isWS(line[j])) ++j;
            if (j < line.size() && line[j] == '=') return std::string(line.substr(i + 1, close - i - 1));
        }
    }
    return std::nullopt;
}

// Turns a header into a flat dotted name: `[ a . "b.c" ]` becomes `a.b.c`. `[x]` and `[[x]]` give
// the same name, and a dot inside quotes looks like a separating dot in the result. Names passed
// to section() must therefore be in this flat form.
std::optional<std::string> parseHeaderName(std::string_view line) {
    // With the comment gone, `[a] # note` ends in "]" as the checks below need.
    auto beforeText = splitComment(line).first;
    std::string_view s = trim(beforeText);
    if (s.starts_with("[[")) s.remove_prefix(2);
    if (s.ends_with("]]")) {
        s.remove_suffix(2);
    } else {
        if (s.starts_with("[")) s.remove_prefix(1);
        if (!s.ends_with("]")) return std::nullopt;
        s.remove_suffix(1);
    }
    std::vector<std::string> parts(1);
    char quote = 0;
    for (char c : s) {
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else {
                parts.back() += c;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    std::string name;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) name += '.';
        name += trim(parts[i]);
    }
    return name;
}

std::string lineIndent(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return std::string(line.substr(0, i));
}

// Builds a one-line assignment. With `old`, its indent and comment are carried over: `  model =
// "a"   # mine` with the value `"b"` becomes `  model = "b" # mine`. `value` is written as it is,
// so it must already be TOML text; tomlString makes that from a plain string.
std::string keyLine(const std::string* old, std::string_view key, std::string_view value) {
    std::string out;
    if (old) out = lineIndent(*old);
    out += key;
    out += " = ";
    out += value;
    if (old) {
        auto comment = splitCommentText(*old);
        if (!comment.empty()) {
            out += ' ';
            out += comment;
        }
    }
    return out;
}

std::string tomlString(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (char ch : text) {
        // Without the cast, bytes of UTF-8 characters would be negative where char is signed, pass
        // the `c < 32` test and index `hex` out of range.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 32 || c == 127) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// Reverses tomlString for the text between the quotes. An unknown or cut-off escape gives nullopt
// rather than a partly decoded value.
std::optional<std::string> decodeBasic(std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '"') return std::nullopt;  // an unescaped quote ends the string early
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= inner.size()) return std::nullopt;
        switch (inner[i]) {
            case 'b':
                out += '\b';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'f':
                out += '\f';
                break;
            case 'r':
                out += '\r';
                break;
            case 'e':
                out += '\x1b';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'u':
            case 'U': {
                std::size_t n = inner[i] == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                for (std::size_t k = 1; k <= n; ++k) {
                    if (i + k >= inner.size()) return std::nullopt;
                    char h = inner[i + k];
                    int v = (h >= '0' && h <= '9')   ? h - '0'
                            : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                     : -1;
                    if (v < 0) return std::nullopt;
                    // Eight hex digits at most fill the 32 bits, so this cannot overflow before
                    // the range check.
                    cp = cp * 16 + static_cast<std::uint32_t>(v);
                }
                // Surrogates and values above 0x10FFFF are not Unicode characters that can be
                // encoded, so they are refused before appendUTF8.
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return std::nullopt;
                base::appendUTF8(out, cp);
                // Moves to the last digit; the loop's own ++i then steps past it.
                i += n;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

}  // namespace

// Reads a string value that stands on one line; numbers, arrays and anything else give nullopt.
// Triple-quoted strings do too: for `"""x"""` the inner text is `""x""`, whose bare quote
// decodeBasic refuses.
std::optional<std::string> lineStringValue(std::string_view line) {
    std::string v = valueOf(line);
    // A lone quote would otherwise count as both ends, and `size() - 2` would wrap round.
    if (v.size() < 2) return std::nullopt;
    if (v.front() == '"' && v.back() == '"') return decodeBasic(std::string_view(v).substr(1, v.size() - 2));
    if (v.front() == '\'' && v.back() == '\'') {
        auto inner = std::string_view(v).substr(1, v.size() - 2);
        if (inner.find('\'') != std::string_view::npos) return std::nullopt;
        return std::string(inner);
    }
    return std::nullopt;
}

// Opening minus closing brackets outside quotes: `[ "a]", {b = 1}` gives 1, since the "]" is in a
// string and the braces cancel out. Square and curly brackets share one count. The comment must be
// cut off beforehand, or brackets and quotes in it would be counted.
int bracketDelta(std::string_view text) {
    int d = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (quote == '"' && c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        switch (c) {
            case '"':
            case '\'':
                quote = c;
                break;
            case '[':
            case '{':
                ++d;
                break;
            case ']':
            case '}':
                --d;
                break;
            default:
                break;
        }
    }
    return d;
}

// Expects a value starting with its quote character. True only when nothing but space follows the
// first closing quote, so `"a" b` fails while `""` passes.
bool quotedClosed(std::string_view value) {
    if (value.empty()) return false;
    char q = value[0];
    for (std::size_t i = 1; i < value.size(); ++i) {
        if (q == '"' && value[i] == '\\') {
            ++i;
            continue;
        }
        if (value[i] == q) return trim(value.substr(i + 1)).empty();
    }
    return false;
}

tomlDoc parseTOMLText(std::string_view text) {
    tomlDoc doc;
    // A single CRLF is enough to make String() write every line ending as CRLF.
    doc.eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    if (text.size() > 2 && text.starts_with(kBOM)) text.remove_prefix(3);
    doc.finalEOL = text.ends_with("\n");
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the carriage return of a CRLF pair goes; a lone one stays in its line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        s += text[i];
    }
    // One final line feed ends the last line and starts no new one; finalEOL remembers it. "a\n\n"
    // becomes the lines "a" and "" and is written back the same.
    if (s.ends_with("\n")) s.pop_back();
    if (s.empty()) {
        // An empty text counts as ending in a line feed, so that the first line added to it gets
        // one.
        doc.finalEOL = true;
        return doc;
    }
    std::size_t start = 0;
    while (true) {
        auto nl = s.find('\n', start);
        if (nl == std::string::npos) {
            doc.lines.push_back(s.substr(start));
            break;
        }
        doc.lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return doc;
}

std::string tomlDoc::String() const {
    if (lines.empty()) return {};
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += eol;
        out += lines[i];
    }
    if (finalEOL) out += eol;
    return out;
}

// Classifies the lines from top to bottom; blank lines, comments and unrecognised lines keep the
// default kind. For a Key, `end` is the last line of its value, the same line for a one-line
// value. `openAtEnd` receives 0 when all is closed, 1 when a multi-line string runs past the last
// line, and 2 when an array or inline table does.
std::vector<tomlLineInfo> tomlDoc::scan(int* openAtEnd) const {
    std::vector<tomlLineInfo> info(lines.size());
    std::size_t n = lines.size();
    int open = 0;
    // Marks the lines after `from` as Inside up to the one that closes the string, and returns
    // that line's index. Without a closing line the rest of the document is Inside.
    auto closeMultiline = [&](std::size_t from, std::string_view delim) {
        std::size_t j = from + 1;
        for (; j < n; ++j) {
            info[j].kind = tomlLineInfo::Inside;
            if (countOf(lines[j], delim) % 2 == 1) break;
        }
        if (j >= n) open = 1;
        return j < n ? j : n - 1;
    };
    for (std::size_t i = 0; i < n;) {
        const std::string& line = lines[i];
        auto t = trim(line);
        if (t.starts_with("[")) {
            if (auto name = parseHeaderName(line)) {
                info[i].kind = tomlLineInfo::Header;
                info[i].name = std::move(*name);
                ++i;
                continue;
            }
        }
        if (auto key = keyOfLine(line)) {
            info[i].kind = tomlLineInfo::Key;
            info[i].name = std::move(*key);
            std::string value = valueOf(line);
            std::size_t end = i;
            if (auto delim = opensMultiline(value); !delim.empty()) {
                end = closeMultiline(i, delim);
            } else if (!value.starts_with("\"") && !value.starts_with("'")) {
                int depth = bracketDelta(value);
                while (depth > 0 && end + 1 < n) {
                    ++end;
                    // Marked before any look at the content, so an array element such as `["a"]`
                    // on its own line is not taken for a header, and blank or comment lines stay
                    // part of the value. For the lines `a = [`, `1, # ]` and `]`, the depth goes
                    // 1, 1, 0 and the span covers all three.
                    info[end].kind = tomlLineInfo::Inside;
                    auto tt = trim(lines[end]);
                    if (tt.empty() || tt.starts_with("#")) continue;
                    depth += bracketDelta(splitComment(lines[end]).first);
                }
                if (depth > 0) open = 2;
            }
            info[i].end = end;
            i = end + 1;
            continue;
        }
        // Even a line that is neither header nor key may open a multi-line string. Its text must
        // be skipped, or a line like `[x]` within it would pass for a header.
        if (!t.empty() && !t.starts_with("#")) {
            std::string_view delim;
            if (countOf(line, "\"\"\"") % 2 == 1) {
                delim = "\"\"\"";
            } else if (countOf(line, "'''") % 2 == 1) {
                delim = "'''";
            }
            if (!delim.empty()) {
                i = closeMultiline(i, delim) + 1;
                continue;
            }
        }
        ++i;
    }
    if (openAtEnd) *openAtEnd = open;
    return info;
}

std::vector<tomlHeader> tomlDoc::headers() const {
    std::vector<tomlHeader> out;
    auto info = scan();
    for (std::size_t i = 0; i < info.size(); ++i) {
        if (info[i].kind == tomlLineInfo::Header) out.push_back(tomlHeader{i, info[i].name});
    }
    return out;
}

// The index just past the top-level part: the first header, or the line count when there is none.
std::size_t tomlDoc::topEnd() const {
    auto info = scan();
    for (std::size_t i = 0; i < info.size(); ++i) {
        if (info[i].kind == tomlLineInfo::Header) return i;
    }
    return lines.size();
}

// Stops at the first header, because keys after it belong to a table. Of duplicates, the first is
// found.
std::optional<std::size_t> tomlDoc::topLine(std::string_view key) const {
    auto info = scan();
    for (std::size_t i = 0; i < info.size(); ++i) {
        if (info[i].kind == tomlLineInfo::Header) break;
        if (info[i].kind == tomlLineInfo::Key && info[i].name == key) return i;
    }
    return std::nullopt;
}

std::size_t tomlDoc::topInsertPos() const {
    auto info = scan();
    std::size_t pos = 0;
    for (std::size_t i = 0; i < info.size(); ++i) {
        if (info[i].kind == tomlLineInfo::Header) break;
        // Uses the end of the value, not its first line, so that nothing is inserted into a
        // multi-line array. With no top-level key the position stays 0, ahead of any leading
        // comments.
        if (info[i].kind == tomlLineInfo::Key) pos = info[i].end + 1;
    }
    return pos;
}

// Copies the line with all continuation lines of its value, in the form setTopLine and
// setSectionLine take as `whole`. `idx` must be an existing line.
std::vector<std::string> tomlDoc::spanLines(std::size_t idx) const {
    auto info = scan();
    std::size_t end = info[idx].kind == tomlLineInfo::Key ? info[idx].end : idx;
    return {lines.begin() + static_cast<std::ptrdiff_t>(idx), lines.begin() + static_cast<std::ptrdiff_t>(end) + 1};
}

void tomlDoc::insertAt(std::size_t idx, std::string line) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(idx), std::move(line));
}

// Removes one physical line only; a multi-line value has to go through replaceSpan to be removed
// whole.
void tomlDoc::removeAt(std::size_t idx) { lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(idx)); }

namespace {

// Replaces the whole value span of the key line at idx by the given lines.
void replaceSpan(tomlDoc& doc, std::size_t idx, const std::vector<std::string>& with) {
    // Scanned before the erase, while idx still fits the lines. An empty `with` deletes the key
    // together with its continuation lines.
    auto info = doc.scan();
    std::size_t end = info[idx].kind == tomlLineInfo::Key ? info[idx].end : idx;
    auto b = doc.lines.begin() + static_cast<std::ptrdiff_t>(idx);
    doc.lines.erase(b, doc.lines.begin() + static_cast<std::ptrdiff_t>(end) + 1);
    // The position is computed again because the erase invalidated `b`.
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(idx), with.begin(), with.end());
}

}  // namespace

void tomlDoc::setTopValue(std::string_view key, std::string_view value) {
    if (auto i = topLine(key)) {
        std::string old = lines[*i];
        // A multi-line value shrinks to one line here; of its comments only the one on the first
        // line is kept.
        replaceSpan(*this, *i, {keyLine(&old, key, value)});
    } else {
        insertAt(topInsertPos(), keyLine(nullptr, key, value));
    }
}

// Puts in ready-made lines unchanged, without checking that they define `key`.
void tomlDoc::setTopLine(std::string_view key, const std::vector<std::string>& whole) {
    if (auto i = topLine(key)) {
        replaceSpan(*this, *i, whole);
    } else {
        auto pos = static_cast<std::ptrdiff_t>(topInsertPos());
        lines.insert(lines.begin() + pos, whole.begin(), whole.end());
    }
}

void tomlDoc::delTopKey(std::string_view key) {
    if (auto i = topLine(key)) replaceSpan(*this, *i, {});
}

// Lists the top-level keys first, then the headers in brackets, both in file order. `[[x]]`
// appears as `[x]`, once for each time it occurs.
std::vector<std::string> tomlDoc::topLevelKeys() const {
    std::vector<std::string> out;
    auto info = scan();
    std::size_t i = 0;
    for (; i < info.size() && info[i].kind != tomlLineInfo::Header; ++i) {
        if (info[i].kind == tomlLineInfo::Key) out.push_back(info[i].name);
    }
    for (; i < info.size(); ++i) {
        if (info[i].kind == tomlLineInfo::Header) out.push_back("[" + info[i].name + "]");
    }
    return out;
}

// Gives the header's index and the index just past the section, which ends at the next header of
// whatever name. `[a.b]` is thus not part of `[a]`, while blank lines and comments before the next
// header are. Of several headers with the same name the first counts.
std::optional<std::pair<std::size_t, std::size_t>> tomlDoc::section(std::string_view name) const {
    auto info = scan();
    for (std::size_t i = 0; i < info.size(); ++i) {
        if (info[i].kind != tomlLineInfo::Header || info[i].name != name) continue;
        std::size_t end = i + 1;
        while (end < info.size() && info[end].kind != tomlLineInfo::Header) ++end;
        return std::pair{i, end};
    }
    return std::nullopt;
}

std::optional<std::size_t> tomlDoc::sectionLine(std::string_view sec, std::string_view key) const {
    auto range = section(sec);
    if (!range) return std::nullopt;
    auto info = scan();
    for (std::size_t i = range->first + 1; i < range->second; ++i) {
        if (info[i].kind == tomlLineInfo::Key && info[i].name == key) return i;
    }
    return std::nullopt;
}

// Sets a key in a section, creating the section at the end of the document if needed. When `whole`
// is given its lines are used as they are and `value` is ignored.
void tomlDoc::setSectionLine(std::string_view sec, std::string_view key, const std::vector<std::string>* whole,
                             std::string_view value) {
    if (!section(sec)) {
        // Separates the new header from the text above by one blank line, unless one is there
        // already.
        if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
        lines.push_back(std::string("[").append(sec).append("]"));
    }
    if (auto i = sectionLine(sec, key)) {
        if (whole) {
            replaceSpan(*this, *i, *whole);
        } else {
            std::string old = lines[*i];
            replaceSpan(*this, *i, {keyLine(&old, key, value)});
        }
        return;
    }
    auto found = section(sec);
    // A header appended after a multi-line string that never closes is part of that string:
    // there is no section to write into, and the caller's check of the result reports it.
    if (!found) return;
    auto range = *found;
    auto info = scan();
    // Starts right below the header and moves past the last key's value, so the new line lands
    // before the blank lines that lead to the next header. With `[a]`, `x = 1`, a blank line and
    // `[b]`, the position is 2.
    std::size_t pos = range.first + 1;
    for (std::size_t i = range.first + 1; i < range.second; ++i) {
        if (info[i].kind == tomlLineInfo::Key) pos = info[i].end + 1;
    }
    std::vector<std::string> add = whole ? *whole : std::vector<std::string>{keyLine(nullptr, key, value)};
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), add.begin(), add.end());
}

// The header stays even when this was the last key; sectionHasKeys tells whether any is left.
void tomlDoc::delSectionKey(std::string_view sec, std::string_view key) {
    if (auto i = sectionLine(sec, key)) replaceSpan(*this, *i, {});
}

bool tomlDoc::sectionHasKeys(std::string_view sec) const {
    auto range = section(sec);
    if (!range) return false;
    auto info = scan();
    for (std::size_t i = range->first + 1; i < range->second; ++i) {
        if (info[i].kind == tomlLineInfo::Key) return true;
    }
    return false;
}

void tomlDoc::removeSection(std::string_view sec) {
    auto range = section(sec);
    if (!range) return;
    // Taken before the erase, after which the old end no longer matches the line count.
    bool wasLast = range->second == lines.size();
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(range->first),
                lines.begin() + static_cast<std::ptrdiff_t>(range->second));
    // Takes away the blank line that setSectionLine puts before an appended section, so adding and
    // then removing one leaves no gap at the end.
    if (wasLast && !lines.empty() && trim(lines.back()).empty()) lines.pop_back();
}

// Finds provider definitions that the section edits cannot reach because they are not under a
// header of their own. The messages tell the user that no file was changed, so this check has to
// come before anything is written.
base::Status tomlDoc::conflict(std::string_view id) const {
    auto info = scan();
    for (std::size_t i = 0; i < info.size() && info[i].kind != tomlLineInfo::Header; ++i) {
        if (info[i].kind != tomlLineInfo::Key) continue;
        const auto& k = info[i].name;
        // Catches both `model_providers = {...}` and `model_providers.x.name = ...` ahead of the
        // first header.
        if (k == "model_providers" || k.starts_with("model_providers.")) {
            return base::fail(
                base::errorf("config.toml 第 %d 行用点号或内联表的写法定义了 "
                             "model_providers，无法安全修改，已停止，没有修改任何文件",
                             {i + 1}));
        }
    }
    if (auto range = section("model_providers")) {
        // The dot keeps the id `foo` from matching a key like `foobar.name`; entries for other ids
        // are no conflict.
        std::string prefix = std::string(id) + ".";
        for (std::size_t i = range->first + 1; i < range->second; ++i) {
            if (info[i].kind != tomlLineInfo::Key) continue;
            const auto& k = info[i].name;
            if (k == id || k.starts_with(prefix)) {
                return base::fail(base::errorf(
                    "config.toml 第 %d 行在 [model_providers] 里直接定义了 %s，无法安全修改，已停止，没有修改任何文件",
                    {i + 1, id}));
            }
        }
    }
    return {};
}

// Checks the shape of the lines, not the meaning of values: `a = xyz` passes. At most one of
// `delim` and `depth` is set at a time, and it decides how the next line is read.
base::Status ValidateTOML(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        s += text[i];
    }
    std::string_view delim;  // open multi-line string
    int depth = 0;           // open multi-line array or inline table
    std::size_t lineNo = 0, start = 0;
    // `<=` also visits the empty piece after a final line feed, which passes as blank. At the last
    // line `nl` is the size, so `start` goes one beyond it and the loop ends.
    while (start <= s.size()) {
        auto nl = s.find('\n', start);
        if (nl == std::string::npos) nl = s.size();
        std::string_view line = std::string_view(s).substr(start, nl - start);
        start = nl + 1;
        ++lineNo;
        if (!delim.empty()) {
            if (countOf(line, delim) % 2 == 1) delim = {};
            continue;
        }
        auto t = trim(line);
        if (t.empty() || t.starts_with("#")) continue;
        if (depth > 0) {
            depth += bracketDelta(splitComment(line).first);
            // More closing than opening brackets: `a = [` followed by `]]` gives 1 - 2 = -1.
            if (depth < 0) return base::fail(base::errorf("第 %d 行：括号不成对", {lineNo}));
            continue;
        }
        if (t.starts_with("[")) {
            if (!parseHeaderName(line)) return base::fail(base::errorf("第 %d 行：表头格式不对", {lineNo}));
            continue;
        }
        if (!keyOfLine(line)) return base::fail(base::errorf("第 %d 行：不是「键 = 值」的格式", {lineNo}));
        std::string value = valueOf(line);
        // Catches `a =` as well as `a = # note`, whose comment valueOf has already removed.
        if (value.empty()) return base::fail(base::errorf("第 %d 行：缺少值", {lineNo}));
        if (value.starts_with("\"\"\"") || value.starts_with("'''")) {
            std::string_view d = value.starts_with("\"\"\"") ? "\"\"\"" : "'''";
            if (countOf(value, d) % 2 == 1) delim = d;
        } else if (value[0] == '"' || value[0] == '\'') {
            if (!quotedClosed(value)) return base::fail(base::errorf("第 %d 行：字符串的引号没有闭合", {lineNo}));
        } else {
            depth = bracketDelta(value);
            if (depth < 0) return base::fail(base::errorf("第 %d 行：括号不成对", {lineNo}));
        }
    }
    // An unclosed value shows only once the text has run out, so these two messages carry no line
    // number.
    if (!delim.empty()) return base::fail("多行字符串没有闭合");
    if (depth > 0) return base::fail("数组或内联表的括号没有闭合");
    return {};
}

}  // namespace corvalet::toolcfg
