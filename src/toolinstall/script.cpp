#include "toolinstall/script.h"

#include "platform/http_client_internal.h"
#include "toolinstall/install_log.h"
#include "toolinstall/url.h"

namespace corvalet::toolinstall {

namespace {

constexpr std::size_t kScriptLimit = 1048576;
constexpr const char* kNotAScript = "官方地址返回的内容不是 PowerShell 安装脚本（可能是网络或地区提示页面）";

// Whether a line of the (lower-cased) head opens a PowerShell parameter block: blanks, an
// optional "[cmdletbinding()]" with blanks and line ends after it, "param", blanks, "(".
// Written by hand: std::regex recurses once per character and a head of 4096 blanks from a
// server would overflow the stack.
bool hasParamBlock(std::string_view head) {
    constexpr std::string_view inLine = " \t\r\f\v";
    constexpr std::string_view acrossLines = " \t\r\n\f\v";
    auto skip = [&](std::size_t i, std::string_view blanks) {
        while (i < head.size() && blanks.find(head[i]) != std::string_view::npos) ++i;
        return i;
    };
    for (std::size_t line = 0; line <= head.size();) {
        std::size_t i = skip(line, inLine);
        if (head.substr(i).starts_with("[cmdletbinding()]")) i = skip(i + 17, acrossLines);
        if (head.substr(i).starts_with("param")) {
            i = skip(i + 5, acrossLines);
            if (i < head.size() && head[i] == '(') return true;
        }
        auto next = head.find('\n', line);
        if (next == std::string_view::npos) break;
        line = next + 1;
    }
    return false;
}

}  // namespace

std::string sourceHost(const std::string& url) {
    auto u = parseURL(url);
    return u && !u->host.empty() ? u->host : url;
}

base::Status validateScript(std::string_view bytes, std::string_view contentType) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    std::string head = toLower(trimSpace(bytes).substr(0, 4096));
    if (toLower(contentType).find("html") != std::string::npos || head.find("<!doctype") != std::string::npos ||
        head.find("<html") != std::string::npos) {
        return base::fail(kNotAScript);
    }
    if (!hasParamBlock(head)) return base::fail(kNotAScript);
    return {};
}

base::Result<std::string> fetchScript(const base::Context& parent, const ScriptClient& client, const std::string& url) {
    auto token = base::Context::withTimeout(parent, std::chrono::seconds(30));
    std::string next = url;
    for (int requests = 1;; ++requests) {
        platform::HttpRequest req;
        req.url = next;
        req.headers = {{"User-Agent", kInstallerUserAgent}};
        req.maxBodyBytes = kScriptLimit + 1;
        req.truncateBody = true;
        auto resp = client.http->send(token, req);
        if (!resp) return base::fail(resp.error().error());
        int status = resp->status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && !resp->header("Location").empty()) {
            auto target = platform::detail::resolveRedirect(next, resp->header("Location"));
            std::string candidate = target.value_or(resp->header("Location"));
            if (client.redirect) CV_TRY_STATUS(client.redirect(candidate, requests));
            next = candidate;
            continue;
        }
        if (status != 200) return base::fail(base::format("HTTP %d", {status}));
        if (resp->body.size() > kScriptLimit) return base::fail("安装脚本超过大小限制");
        CV_TRY_STATUS(validateScript(resp->body, resp->header("Content-Type")));
        return std::move(resp->body);
    }
}

}  // namespace corvalet::toolinstall
