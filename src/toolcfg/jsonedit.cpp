/*
 * Edits JSON by checking and slicing its text instead of building a tree, so changing one member
 * leaves the values of the others as they were written. The scanners move a position over the
 * input and end just past a token or return an error. parseJSONObject uses them to cut an object
 * into decoded names and raw value text, which jsonObject keeps as an ordered key list beside a
 * lookup by name. A nested object is taken out with sub, changed, and put back with setSub.
 * marshal joins the members again and lays the result out with two-space indents.
 */
#include "toolcfg/jsonedit.h"

#include "base/utf8.h"

#include <cstdint>
#include <vector>

namespace corvalet::toolcfg {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Nesting deeper than this is refused: the two-space layout of such a value grows with the square
// of its depth, and no settings file comes near it.
constexpr std::size_t kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void skipSpace(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && isSpace(s[pos])) ++pos;
}

// Renders one byte for an error message. Anything but printable ASCII appears in hex, so a tab
// shows as '\x09' and cannot disturb the message.
std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
    static const char* hex = "0123456789abcdef";
    return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
}

base::Error syntaxError(char c, std::string_view context) {
    return base::Error("invalid character " + quoteChar(c) + " " + std::string(context));
}

base::Error unexpectedEnd() { return base::Error("unexpected end of JSON input"); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Scans a string token starting at the opening quote; pos ends after the closing quote.
base::Status scanString(std::string_view s, std::size_t& pos) {
    ++pos;
    while (true) {
        if (pos >= s.size()) return base::fail(unexpectedEnd());
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return {};
        }
        // JSON wants control characters escaped, so a raw line break in a string is an error. The
        // cast matters where char is signed: bytes from 0x80 up would be negative and fail this
        // test too.
        if (static_cast<unsigned char>(c) < 0x20) return base::fail(syntaxError(c, "in string literal"));
        if (c == '\\') {
            ++pos;
            if (pos >= s.size()) return base::fail(unexpectedEnd());
            char e = s[pos];
            if (e == 'u') {
                for (int i = 1; i <= 4; ++i) {
                    if (pos + i >= s.size()) return base::fail(unexpectedEnd());
                    if (hexValue(s[pos + i]) < 0)
                        return base::fail(syntaxError(s[pos + i], "in \\u hexadecimal character escape"));
                }
                // pos stands on the u, so 5 covers it and its four digits. Whether surrogates pair
                // up is left to decodeString.
                pos += 5;
                continue;
            }
            if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return base::fail(syntaxError(e, "in string escape code"));
            }
            ++pos;
            continue;
        }
        ++pos;
    }
}

// The caller has already seen a minus or a digit at pos. The scan ends at the first character that
// cannot continue the number and leaves it to the caller.
base::Status scanNumber(std::string_view s, std::size_t& pos) {
    if (s[pos] == '-') {
        ++pos;
        if (pos >= s.size()) return base::fail(unexpectedEnd());
        if (!isDigit(s[pos])) return base::fail(syntaxError(s[pos], "in numeric literal"));
    }
    // A leading zero stands alone: in 012 the number ends after the 0, and the caller refuses the
    // 1 where it expects a comma, a closer or the end.
    if (s[pos] == '0') {
        ++pos;
    } else {
        while (pos < s.size() && isDigit(s[pos])) ++pos;
    }
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (pos >= s.size()) return base::fail(unexpectedEnd());
        if (!isDigit(s[pos])) return base::fail(syntaxError(s[pos], "after decimal point in numeric literal"));
        while (pos < s.size() && isDigit(s[pos])) ++pos;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
        if (pos >= s.size()) return base::fail(unexpectedEnd());
        if (!isDigit(s[pos])) return base::fail(syntaxError(s[pos], "in exponent of numeric literal"));
        while (pos < s.size() && isDigit(s[pos])) ++pos;
    }
    return {};
}

// What follows the word is not looked at: nullx passes as null here, and the x is refused by the
// code that checks what comes after the value.
base::Status scanLiteral(std::string_view s, std::size_t& pos, std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos + i >= s.size()) return base::fail(unexpectedEnd());
        if (s[pos + i] != word[i]) {
            return base::fail(
                syntaxError(s[pos + i], "in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")"));
        }
    }
    pos += word.size();
    return {};
}

// Scans an object key and its colon; pos starts at the opening quote.
base::Status scanKeyColon(std::string_view s, std::size_t& pos) {
    CV_TRY_STATUS(scanString(s, pos));
    skipSpace(s, pos);
    if (pos >= s.size()) return base::fail(unexpectedEnd());
    if (s[pos] != ':') return base::fail(syntaxError(s[pos], "after object key"));
    ++pos;
    return {};
}

// Scans one JSON value starting at pos (after any whitespace); pos ends right after the value.
// Nesting is tracked on an explicit stack, so depth costs no native stack.
base::Status scanValueAt(std::string_view s, std::size_t& pos) {
    // Holds the opener of each container still unclosed, innermost last. The outer loop begins
    // where a value must start; the inner loop runs once a value has ended.
    std::vector<char> stack;
    while (true) {
        skipSpace(s, pos);
        if (pos >= s.size()) return base::fail(unexpectedEnd());
        char c = s[pos];
        bool open = false;
        switch (c) {
            case '{':
                // Tested before the empty case, so even {} is refused when 10000 containers are
                // already open around it.
                if (stack.size() >= kMaxDepth) return base::fail("exceeded max depth");
                ++pos;
                skipSpace(s, pos);
                if (pos >= s.size()) return base::fail(unexpectedEnd());
                if (s[pos] == '}') {
                    ++pos;
                    break;
                }
                if (s[pos] != '"') return base::fail(syntaxError(s[pos], "looking for beginning of object key string"));
                // The first key and its colon are consumed here, so the next round finds the
                // member's value at pos.
                CV_TRY_STATUS(scanKeyColon(s, pos));
                stack.push_back('{');
                open = true;
                break;
            case '[':
                if (stack.size() >= kMaxDepth) return base::fail("exceeded max depth");
                ++pos;
                skipSpace(s, pos);
                if (pos >= s.size()) return base::fail(unexpectedEnd());
                if (s[pos] == ']') {
                    ++pos;
                    break;
                }
                stack.push_back('[');
                open = true;
                break;
            case '"':
                CV_TRY_STATUS(scanString(s, pos));
                break;
            case 't':
                CV_TRY_STATUS(scanLiteral(s, pos, "true"));
                break;
            case 'f':
                CV_TRY_STATUS(scanLiteral(s, pos, "false"));
                break;
            case 'n':
                CV_TRY_STATUS(scanLiteral(s, pos, "null"));
                break;
            default:
                if (c == '-' || isDigit(c)) {
                    CV_TRY_STATUS(scanNumber(s, pos));
                    break;
                }
                return base::fail(syntaxError(c, "looking for beginning of value"));
        }
        if (open) continue;
        // A value ended: close containers or move to the next element.
        while (true) {
            // With no container open, the value that just ended is the one asked for. Text after
            // it is the caller's to judge, which lets parseJSONObject go on from a comma.
            if (stack.empty()) return {};
            skipSpace(s, pos);
            if (pos >= s.size()) return base::fail(unexpectedEnd());
            char d = s[pos];
            if (stack.back() == '{') {
                // A closed container is itself a finished value, so the loop continues with its
                // parent: the two closers of [[1]] are handled in two rounds here.
                if (d == '}') {
                    ++pos;
                    stack.pop_back();
                    continue;
                }
                if (d != ',') return base::fail(syntaxError(d, "after object key:value pair"));
                ++pos;
                skipSpace(s, pos);
                if (pos >= s.size()) return base::fail(unexpectedEnd());
                if (s[pos] != '"') return base::fail(syntaxError(s[pos], "looking for beginning of object key string"));
                CV_TRY_STATUS(scanKeyColon(s, pos));
                break;
            }
            if (d == ']') {
                ++pos;
                stack.pop_back();
                continue;
            }
            if (d != ',') return base::fail(syntaxError(d, "after array element"));
            // A value must follow the comma: for [1,] the outer loop meets the ] and reports it as
            // no beginning of a value.
            ++pos;
            break;
        }
    }
}

// The digits must have passed scanString; the -1 that hexValue gives for a bad one would be folded
// into the result unnoticed.
std::uint32_t hex4(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hexValue(s[at + i]));
    return v;
}

// Decodes a string token already checked by scanString (quotes included).
std::string decodeString(std::string_view tok) {
    std::string out;
    // The range leaves out both quotes. Escapes are read without bounds checks because scanString
    // has found each of them complete.
    std::size_t i = 1, end = tok.size() - 1;
    while (i < end) {
        char c = tok[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        char e = tok[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t cp = hex4(tok, i);
                i += 4;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    if (i + 6 <= end && tok[i] == '\\' && tok[i + 1] == 'u') {
                        std::uint32_t lo = hex4(tok, i + 2);
                        if (lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            i += 6;
                        } else {
                            // Only the high surrogate is replaced. i stays in front of the second
                            // escape, which the next round decodes on its own.
                            cp = 0xFFFD;
                        }
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    cp = 0xFFFD;
                }
                base::appendUTF8(out, cp);
                break;
            }
            default:
                out += e;
                break;  // " \ /
        }
    }
    return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b0 < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences start at 0xC2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. E0 80 80 has the right shape
    // but yields 0, below the 0x800 that three bytes must reach.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return n;
}

}  // namespace

// Builds a complete token, quotes included. ASCII is handled byte by byte, while a longer sequence
// has to be judged as a whole before it is copied or escaped.
std::string jsonQuote(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                // JSON allows these three unescaped; the escapes keep the text from being read as
                // markup when it is placed in HTML, and they decode to the same characters.
                case '<':
                    out += "\\u003c";
                    break;
                case '>':
                    out += "\\u003e";
                    break;
                case '&':
                    out += "\\u0026";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::size_t n = utf8Length(text, i);
        if (n == 0) {
            // A byte that is not UTF-8 (a name in a file saved in another encoding) is kept as it
            // is: replacing it would lose the user's byte for good.
            out += text[i];
            ++i;
            continue;
        }
        std::string_view seq = text.substr(i, n);
        // U+2028 and U+2029 are legal in JSON strings, but older JavaScript takes them for line
        // ends inside a literal, so both are escaped.
        if (seq == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (seq == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else {
            out += seq;
        }
        i += n;
    }
    out += '"';
    return out;
}

// Decodes raw value text that is a single string. Another type, or anything but blanks after the
// closing quote, gives nullopt.
std::optional<std::string> rawString(std::string_view raw) {
    std::size_t b = 0, e = raw.size();
    while (b < e && isSpace(raw[b])) ++b;
    while (e > b && isSpace(raw[e - 1])) --e;
    std::string_view tok = raw.substr(b, e - b);
    if (tok.empty() || tok[0] != '"') return std::nullopt;
    std::size_t pos = 0;
    if (!scanString(tok, pos) || pos != tok.size()) return std::nullopt;
    return decodeString(tok);
}

// The view returned points into bytes, without the blanks around the value, and is valid only as
// long as that buffer. Blank input is an error here, whereas parseJSONObject takes it as an empty
// object.
base::Result<std::string_view> scanJSONValue(std::string_view bytes) {
    std::size_t pos = 0;
    skipSpace(bytes, pos);
    std::size_t start = pos;
    CV_TRY_STATUS(scanValueAt(bytes, pos));
    std::size_t end = pos;
    skipSpace(bytes, pos);
    if (pos < bytes.size()) return base::fail(syntaxError(bytes[pos], "after top-level value"));
    return bytes.substr(start, end - start);
}

base::Result<jsonObject> parseJSONObject(std::string_view bytes) {
    // The mark would otherwise be refused as an invalid first character. Text that holds nothing
    // else becomes empty and gives an empty object.
    if (bytes.size() > 2 && bytes.starts_with(kBOM)) bytes.remove_prefix(3);
    jsonObject obj;
    std::size_t pos = 0;
    skipSpace(bytes, pos);
    if (pos >= bytes.size()) return obj;
    char first = bytes[pos];
    if (first != '{') {
        // Another kind of value is no object; anything else is a syntax error of the reader.
        if (first == '[' || first == '"' || first == '-' || isDigit(first) || first == 't' || first == 'f' ||
            first == 'n') {
            return base::fail("顶层不是 JSON 对象");
        }
        return base::fail(syntaxError(first, "looking for beginning of value"));
    }
    ++pos;
    bool firstMember = true;
    while (true) {
        skipSpace(bytes, pos);
        if (pos >= bytes.size()) return base::fail(unexpectedEnd());
        char c = bytes[pos];
        if (c == '}' || c == ']') {
            // A ] can never close the object; it is singled out so that the message fits the place
            // where it was found.
            if (c == ']')
                return base::fail(syntaxError(
                    c, firstMember ? "looking for beginning of object key string" : "after object key:value pair"));
            ++pos;
            skipSpace(bytes, pos);
            if (pos < bytes.size()) return base::fail("对象后面还有多余内容");
            return obj;
        }
        // From the second member on a comma must come first, and a closer right behind it is
        // refused, so {"a":1,} is an error.
        if (!firstMember) {
            if (c != ',') return base::fail(syntaxError(c, "after object key:value pair"));
            ++pos;
            skipSpace(bytes, pos);
            if (pos >= bytes.size()) return base::fail(unexpectedEnd());
            c = bytes[pos];
            if (c == '}' || c == ']') return base::fail(syntaxError(c, "looking for beginning of object key string"));
        }
        if (c != '"') return base::fail("对象的键不是字符串");
        std::size_t keyStart = pos;
        CV_TRY_STATUS(scanString(bytes, pos));
        std::string name = decodeString(bytes.substr(keyStart, pos - keyStart));
        skipSpace(bytes, pos);
        if (pos >= bytes.size()) return base::fail(unexpectedEnd());
        if (bytes[pos] != ':') return base::fail(syntaxError(bytes[pos], "after object key"));
        ++pos;
        skipSpace(bytes, pos);
        std::size_t valStart = pos;
        // Each member's value starts with a fresh stack, so the outermost object does not count
        // towards kMaxDepth.
        CV_TRY_STATUS(scanValueAt(bytes, pos));
        // The value is kept as written: 1.0 stays 1.0. A repeated name takes the later value but
        // keeps its first place, so {"a":1,"b":2,"a":3} holds a as 3, then b as 2.
        obj.set(name, std::string(bytes.substr(valStart, pos - valStart)));
        firstMember = false;
    }
}

// Empty text means the member is missing. No parsed value looks like that, since even an empty
// string is stored with its two quotes.
std::string jsonObject::get(std::string_view name) const {
    auto it = vals.find(name);
    return it == vals.end() ? std::string() : it->second;
}

// raw must already be valid JSON, as it is stored unchecked and written out as it stands. A known
// name keeps its place in the order; a new one goes last.
void jsonObject::set(std::string_view name, std::string raw) {
    auto it = vals.find(name);
    if (it == vals.end()) {
        keys.emplace_back(name);
        vals.emplace(std::string(name), std::move(raw));
    } else {
        it->second = std::move(raw);
    }
}

void jsonObject::del(std::string_view name) {
    auto it = vals.find(name);
    if (it == vals.end()) return;
    // The name has to leave both containers: one left in keys would make vals.at throw in
    // marshalCompact.
    vals.erase(it);
    for (auto k = keys.begin(); k != keys.end(); ++k) {
        if (*k == name) {
            keys.erase(k);
            break;
        }
    }
}

// set expects JSON text, so plain text is quoted first; otherwise the word true would turn into a
// boolean.
void jsonObject::setString(std::string_view name, std::string_view text) { set(name, jsonQuote(text)); }

// Returns a separate object, so changes to it reach this one only through setSub. A missing member
// and null both count as empty, while any other type is an error that names the member.
base::Result<jsonObject> jsonObject::sub(std::string_view name) const {
    auto it = vals.find(name);
    if (it == vals.end()) return jsonObject{};
    std::string_view raw = it->second;
    std::size_t b = 0, e = raw.size();
    while (b < e && isSpace(raw[b])) ++b;
    while (e > b && isSpace(raw[e - 1])) --e;
    if (raw.substr(b, e - b) == "null") return jsonObject{};
    auto parsed = parseJSONObject(raw);
    if (!parsed) return base::fail(base::errorf("%q 不是 JSON 对象：%w", {name, parsed.error()}));
    return std::move(*parsed);
}

// Replaces the whole member, so obj has to carry along whatever should survive from the old value.
void jsonObject::setSub(std::string_view name, const jsonObject& obj) { set(name, obj.marshalCompact()); }

// Adds no blanks of its own, but values go in as stored, with any line breaks they had. The order
// is that of keys.
std::string jsonObject::marshalCompact() const {
    std::string out = "{";
    bool first = true;
    for (const auto& k : keys) {
        if (!first) out += ',';
        first = false;
        out += jsonQuote(k);
        out += ':';
        out += vals.at(k);
    }
    out += '}';
    return out;
}

// Expects valid JSON and checks nothing. Blanks go only outside strings: { "a b" : 1 } becomes {"a
// b":1}.
std::string compactJSON(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (inString) {
            out += c;
            // The character after a backslash is copied along with it, so an escaped quote does
            // not end the string.
            if (c == '\\' && i + 1 < json.size()) {
                out += json[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (isSpace(c)) continue;
        if (c == '"') inString = true;
        out += c;
    }
    return out;
}

// Expects valid JSON, since an unmatched closer would take depth below zero. For {"a":[1,{}]} the
// member a is indented by 2, the 1 and the {} by 4, and the closers return to 2 and 0.
std::string indentJSON(std::string_view json) {
    std::string out;
    out.reserve(json.size() * 2);
    std::size_t depth = 0;
    bool needIndent = false;  // an opener was written and its first element not yet
    auto newline = [&] {
        out += '\n';
        out.append(depth * 2, ' ');
    };
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (isSpace(c)) continue;
        // The line break after an opener waits until something other than a closer turns up, which
        // keeps empty containers on one line.
        if (needIndent && c != '}' && c != ']') {
            needIndent = false;
            ++depth;
            newline();
        }
        if (c == '"') {
            // The string is copied in one piece, so braces, commas and blanks inside it are not
            // taken for structure. i ends on the closing quote, and the for loop steps past it.
            std::size_t start = i++;
            while (i < json.size() && json[i] != '"') {
                if (json[i] == '\\') ++i;
                ++i;
            }
            out.append(json.substr(start, i - start + 1));
            continue;
        }
        switch (c) {
            case '{':
            case '[':
                out += c;
                needIndent = true;
                break;
            case '}':
            case ']':
                if (needIndent) {
                    needIndent = false;  // empty: "{}" / "[]"
                } else {
                    // The depth drops before the break so that the closer lines up with the line
                    // that holds its opener.
                    --depth;
                    newline();
                }
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string jsonObject::marshal() const {
    // indentJSON discards the layout the values brought along, so the whole text comes out in one
    // style.
    std::string out = indentJSON(marshalCompact());
    out += '\n';
    return out;
}

bool jsonObject::sameAs(const jsonObject& other) const {
    return compactJSON(marshalCompact()) == compactJSON(other.marshalCompact());
}

}  // namespace corvalet::toolcfg
