/*
 * Splits an absolute web address into its parts and joins them again in one normal form.
 * parseWebAddress checks the scheme, then cuts off the fragment, the query and the path, and gives
 * up when the separator is missing or when the scheme or host holds a character it refuses. The
 * scheme is lowered and the path escaped while parsing, so text() only has to join the stored
 * parts and isPlainHttps can compare the scheme directly.
 */
#include "selfupdate/web_address.h"

#include <cctype>

namespace corvalet::selfupdate {

namespace {

bool schemeChar(char c, bool first) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) return true;
    return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// Characters a path may carry as they are; everything else is percent-encoded, so the normal
// form is the form that goes on the wire and into the signed message.
bool pathSafe(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '/':
        case ':':
        case '@':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string escapePath(std::string_view raw) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        // An escape already present is kept, so that parsing the normal form again changes nothing.
        if (c == '%' && i + 2 < raw.size() && isHex(raw[i + 1]) && isHex(raw[i + 2])) {
            out += raw.substr(i, 3);
            i += 2;
            continue;
        }
        if (pathSafe(c)) {
            out += static_cast<char>(c);
        } else {
            // Each byte becomes two upper-case digits: a space (0x20) turns into %20, the UTF-8
            // bytes C3 A9 into %C3%A9, and a % that starts no escape into %25.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string WebAddress::text() const {
    std::string out = scheme + "://" + host + path;
    // The flag decides, not the content: an address ending in a bare "?" has an empty query and
    // still gets its "?" back.
    if (hasQuery) out += "?" + query;
    if (hasFragment) out += "#" + fragment;
    return out;
}

std::optional<WebAddress> parseWebAddress(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    WebAddress a;
    for (std::size_t i = 0; i < sep; ++i) {
        if (!schemeChar(text[i], i == 0)) return std::nullopt;
        a.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    std::string_view rest = text.substr(sep + 3);
    // The fragment is cut first because it may itself contain "?": in "/a#b?c" the fragment is
    // "b?c" and there is no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        a.hasFragment = true;
        a.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        a.hasQuery = true;
        a.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last @ ends the user information, so "a@b@host" gives the host "host"; only the flag
    // records that something was dropped.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        a.hasUserInfo = true;
        authority = authority.substr(at + 1);
    }
    for (char c : authority) {
        unsigned char u = static_cast<unsigned char>(c);
        // Unlike the path, the host is not escaped, so a space, control character or backslash in
        // it refuses the whole address.
        if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
    }
    a.host = std::string(authority);
    a.path = escapePath(path);
    return a;
}

bool isPlainHttps(const WebAddress& address) {
    return address.scheme == "https" && !address.host.empty() && !address.hasUserInfo;
}

}  // namespace corvalet::selfupdate
