/*
 * Builds message text from templates and arguments. format walks the template once and has
 * plainText render the argument for each verb, with quote on top for %q. A faulty template gives
 * odd text instead of an error, and no state is kept between calls.
 */
#include "base/error.h"

#include <cstdio>

namespace corvalet::base {
namespace {

// A wrapped Error contributes its message alone; its kind does not reach the text.
std::string plainText(const FormatArg& arg) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
                return v;
            else if constexpr (std::is_same_v<V, std::int64_t>)
                return std::to_string(v);
            else if constexpr (std::is_same_v<V, bool>)
                return v ? "true" : "false";
            else
                return v.message;
        },
        arg.value());
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    // Unsigned, because where char is signed, UTF-8 bytes from 0x80 up would be negative and the
    // test against 0x20 would escape them.
    for (unsigned char c : text) {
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
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string format(std::string_view tmpl, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        if (c != '%' || i + 1 >= tmpl.size()) {
            out += c;
            continue;
        }
        char verb = tmpl[i + 1];
        if (verb == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Only the percent sign is written and i stays put, so the next round copies the letter:
        // "%x" comes out as "%x" and uses up no argument.
        if (verb != 'w' && verb != 'v' && verb != 'q' && verb != 's' && verb != 'd') {
            out += c;
            continue;
        }
        ++i;
        if (next == args.end()) {
            out += '%';
            out += verb;
            continue;
        }
        const FormatArg& arg = *next++;
        // Apart from the quoting, the argument's type decides its text, not the verb: "%d" with a
        // string prints the string. Inserted text is not scanned again for verbs.
        out += verb == 'q' ? quote(plainText(arg)) : plainText(arg);
    }
    return out;
}

}  // namespace corvalet::base
