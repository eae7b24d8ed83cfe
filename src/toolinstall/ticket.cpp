/*
 * Turns the site's answer into mirror credentials and checks them before they go into a proxy URL.
 * The answer is first stored as it came, with its expiry worked out from an absolute time or a
 * lifetime. Building the URL is the step that checks credentials and address; it keeps user name
 * and password in plain form, and they are percent-escaped only when the URL is written as text.
 * The functions share no changing state.
 */
#include "toolinstall/ticket.h"

#include <cctype>
#include <regex>

namespace corvalet::toolinstall {

namespace {
constexpr std::size_t kMaxTimestampText = 64;
}

base::Status checkTicketCredentials(const std::optional<ProxyTicket>& ticket) {
    if (!ticket) return base::fail("没有返回凭证");
    // The limits count bytes and are inclusive, so a user name of 512 bytes passes.
    if (ticket->Username.empty() || ticket->Password.empty() || ticket->Username.size() > 512 ||
        ticket->Password.size() > 2048) {
        return base::fail("凭证格式不正确");
    }
    return {};
}

base::Result<URL> buildProxyURL(const std::optional<ProxyTicket>& ticket, const std::string& allowedHostPort) {
    // Must come first: the uses of ticket-> below rely on the ticket being present.
    CV_TRY_STATUS(checkTicketCredentials(ticket));
    auto u = parseURL(ticket->ProxyURL);
    if (!u || u->scheme != "https" || u->opaque || u->hasUserInfo || !(u->path.empty() || u->path == "/") ||
        u->hasQuery || u->hasFragment || u->host.empty() || u->port.empty()) {
        return base::fail("代理地址格式不正确");
    }
    // The result is built anew from scheme, host and port, so a trailing "/" is dropped. Both
    // sides are lower-cased for the comparison, and the credentials go in only after it has
    // matched.
    URL out;
    out.scheme = "https";
    out.host = toLower(u->host);
    out.port = u->port;
    if (out.hostPort() != toLower(allowedHostPort)) return base::fail("代理地址不在允许范围内");
    out.hasUserInfo = true;
    out.user = ticket->Username;
    out.password = ticket->Password;
    return out;
}

std::string userInfoEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes above 127 positive, as isalnum and the index c >> 4 need. "a:b@c"
    // becomes "a%3Ab%40c", so ":" and "@" in a password cannot be read as separators. "%" is
    // escaped too, so the input must not be escaped already.
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::string_view("-._~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string userInfoText(const URL& proxy) { return userInfoEscape(proxy.user) + ":" + userInfoEscape(proxy.password); }

std::string proxyURLText(const URL& proxy) {
    return proxy.scheme + "://" + userInfoText(proxy) + "@" + proxy.hostPort();
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(const std::string& text) {
    using namespace std::chrono;
    // A timestamp needs far fewer bytes; the pattern is never run over a longer answer, because
    // std::regex recurses once per character and a long one would overflow the stack.
    if (text.size() > kMaxTimestampText) return std::nullopt;
    // Groups 1 to 6 are date and time, 7 the fraction with its dot, 8 the "Z", and 9 to 11 the
    // sign, hours and minutes of an offset. Either 8 or 9 must match, so a time without a zone is
    // refused.
    static const std::regex re(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return std::nullopt;
    year_month_day date{year(std::stoi(m[1])), month(static_cast<unsigned>(std::stoi(m[2]))),
                        day(static_cast<unsigned>(std::stoi(m[3])))};
    int h = std::stoi(m[4]), mi = std::stoi(m[5]), sec = std::stoi(m[6]);
    // date.ok() refuses days such as 30 February. Second 60 is let through, as in a leap second,
    // and the sum below carries it into the next minute.
    if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // In whole seconds first: the clock counts in nanoseconds, which reach only the years
    // 1678 to 2261, and a year outside them from the site must be refused, not wrapped around.
    sys_seconds t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec);
    // A zone ahead of UTC is subtracted: 03:04:05+08:00 on 2 January becomes 19:04:05 on 1
    // January. This precedes the range test because an offset can move a time across the limit.
    if (m[9].matched) {
        auto offset = hours(std::stoi(m[10])) + minutes(std::stoi(m[11]));
        t += m.str(9) == "+" ? -offset : offset;
    }
    // The second kept free at the upper end leaves room for the fraction, which is added after the
    // test.
    constexpr auto earliest = ceil<seconds>(system_clock::time_point::min()) + seconds(1);
    constexpr auto latest = floor<seconds>(system_clock::time_point::max()) - seconds(1);
    if (t < earliest || t > latest) return std::nullopt;
    system_clock::time_point at = time_point_cast<system_clock::duration>(t);
    // Digits past the ninth are dropped and missing ones filled with zeros: ".5" becomes 500000000
    // nanoseconds.
    if (m[7].matched) {
        std::string frac = m.str(7).substr(1, 9);
        frac.resize(9, '0');
        at += duration_cast<system_clock::duration>(nanoseconds(std::stoll(frac)));
    }
    return at;
}

ProxyTicket ticketFromAnswer(std::string proxyURL, std::string username, std::string password,
                             const std::string& expiresAt, long long expiresIn,
                             std::chrono::system_clock::time_point now) {
    ProxyTicket t{.ProxyURL = std::move(proxyURL), .Username = std::move(username), .Password = std::move(password)};
    // A time that does not parse counts as absent and gives way to expiresIn; one already past is
    // kept.
    if (auto at = parseRFC3339(expiresAt)) {
        t.ExpiresAt = *at;
    } else if (expiresIn > 0) {
        t.ExpiresAt = now + std::chrono::seconds(expiresIn);
    }
    return t;
}

std::string shortReason(const base::Error& error) {
    std::string out;
    bool space = false;
    for (char c : error.text()) {
        // A run of white space is only remembered, then written as one blank before the next
        // character, so leading and trailing runs vanish.
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    std::size_t chars = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut
        // falls on the first byte of the 81st character and never inside one.
        if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
        if (chars == 80) return out.substr(0, i) + "…";
        ++chars;
    }
    return out;
}

}  // namespace corvalet::toolinstall
