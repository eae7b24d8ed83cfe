#include "toolinstall/ticket.h"

#include <cctype>

namespace corvalet::toolinstall {

base::Status checkTicketCredentials(const std::optional<ProxyTicket>& ticket) {
    if (!ticket) return base::fail("没有返回凭证");
    if (ticket->Username.empty() || ticket->Password.empty() || ticket->Username.size() > 512 || ticket->Password.size() > 2048) {
        return base::fail("凭证格式不正确");
    }
    return {};
}

base::Result<URL> buildProxyURL(const std::optional<ProxyTicket>& ticket, const std::string& allowedHostPort) {
    CV_TRY_STATUS(checkTicketCredentials(ticket));
    auto u = parseURL(ticket->ProxyURL);
    if (!u || u->scheme != "https" || u->opaque || u->hasUserInfo || !(u->path.empty() || u->path == "/") || u->hasQuery ||
        u->hasFragment || u->host.empty() || u->port.empty()) {
        return base::fail("代理地址格式不正确");
    }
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

std::string proxyURLText(const URL& proxy) { return proxy.scheme + "://" + userInfoText(proxy) + "@" + proxy.hostPort(); }

std::string shortReason(const base::Error& error) {
    std::string out;
    bool space = false;
    for (char c : error.text()) {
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
        if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
        if (chars == 80) return out.substr(0, i) + "…";
        ++chars;
    }
    return out;
}

}  // namespace corvalet::toolinstall
