/*
 * Splits an absolute URL into its written parts and converts text to and from percent escapes.
 * parseURL cuts from the outside in: scheme, fragment, query, then authority and path, so each
 * later search sees only text that can still belong to its part. The parts are stored undecoded,
 * and pathUnescape turns an escaped one into plain text. Both public escapes share one routine and
 * differ only in the characters kept and in how a space is written.
 */
#include "toolinstall/url.h"

#include <cctype>

namespace corvalet::toolinstall {

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// "/" is not kept even for a path, so the text cannot add a segment of its own: "a/b c" gives
// "a%2Fb%20c" as a path and "a%2Fb+c" as a query.
std::string escape(std::string_view text, bool path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: c >> 4 indexes hex and has to stay within 0 to 15, and isalnum
    // is undefined for negative values other than EOF.
    for (unsigned char c : text) {
        if (unreserved(c) || (path && (c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@'))) {
            out.push_back(static_cast<char>(c));
        } else if (!path && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string URL::hostPort() const {
    // A colon inside the host means an IPv6 address whose brackets parseURL removed. Without them
    // "::1" and port 80 would run together as "::1:80" instead of "[::1]:80".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return port.empty() ? h : h + ":" + port;
}

std::optional<URL> parseURL(std::string_view text) {
    URL u;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    u.scheme = toLower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    // The fragment is cut before the query because a "?" behind "#" belongs to the fragment:
    // "a:/p#x?y" has no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.hasFragment = true;
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.hasQuery = true;
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with("/")) {
        u.opaque = !rest.empty();
        u.path = std::string(rest);
        return u;
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // Query and fragment are gone by now, so only "/" can end the authority; without one the
        // path stays empty.
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // The last "@" ends the user information, and the first ":" inside it starts the password:
        // "a@b:c@host" gives user "a@b", password "c" and host "host".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            u.hasUserInfo = true;
            std::string_view info = authority.substr(0, at);
            auto sep = info.find(':');
            u.user = std::string(info.substr(0, sep));
            if (sep != std::string_view::npos) u.password = std::string(info.substr(sep + 1));
            authority = authority.substr(at + 1);
        }
        std::string_view hostPart = authority;
        if (authority.starts_with("[")) {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            u.host = std::string(authority.substr(1, close - 1));
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (!after.starts_with(":")) return std::nullopt;
                u.port = std::string(after.substr(1));
            }
        } else {
            auto pc = hostPart.rfind(':');
            u.host = std::string(hostPart.substr(0, pc));
            if (pc != std::string_view::npos) u.port = std::string(hostPart.substr(pc + 1));
        }
        for (char c : u.port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        }
        if (u.host.find_first_of(" \t\r\n%\\\"<>") != std::string::npos) return std::nullopt;
    }
    u.path = std::string(rest);
    return u;
}

std::string pathEscape(std::string_view text) { return escape(text, true); }
std::string queryEscape(std::string_view text) { return escape(text, false); }

// "+" is copied as it is, so this does not turn the spaces written by queryEscape back.
std::optional<std::string> pathUnescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both hex digits must be inside the text: for "%4" i + 2 equals the size 2 and the call
        // fails before reading past the end.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace corvalet::toolinstall
