/*
 * Downloads an install script and hands it back only once its bytes look like a script of the
 * requested kind. A fetch sends one request at a time, puts each redirect target before the
 * caller's rule, and runs the content checks on the final 200 answer. Those checks work on a
 * lower-cased copy of the first 4096 bytes, so the recognisers compare against lower-case text.
 * The code keeps no state between calls, and the first error ends a fetch.
 */
#include "toolinstall/script.h"

#include <algorithm>
#include <vector>

#include "platform/http_client_internal.h"
#include "toolinstall/install_log.h"
#include "toolinstall/url.h"

namespace corvalet::toolinstall {

namespace {

constexpr std::size_t kScriptLimit = 1048576;
constexpr const char* kNotAScript = "官方地址返回的内容不是 PowerShell 安装脚本（可能是网络或地区提示页面）";
constexpr const char* kNotAShellScript = "官方地址返回的内容不是 Shell 安装脚本（可能是网络或地区提示页面）";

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
    // The bound includes head.size() because a final line end puts line exactly there, where
    // substr still gives an empty view.
    for (std::size_t line = 0; line <= head.size();) {
        std::size_t i = skip(line, inLine);
        // i runs ahead over line ends while line stays put. In "[cmdletbinding()]\nparam (" the
        // attribute and the line end bring i to 18, "param" to 23 and the blank to 24, where "("
        // matches. A word such as "parameters" fails at that last test.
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

// Whether the (lower-cased) head opens with a "#!" line whose interpreter is bash or sh, directly
// ("#!/bin/bash") or through env ("#!/usr/bin/env bash"). The vendors' scripts are written for
// those shells, and bash runs both.
bool hasShellShebang(std::string_view head) {
    if (!head.starts_with("#!")) return false;
    std::string_view line = head.substr(2, head.find('\n') - 2);  // npos - 2 still means "to the end"
    std::vector<std::string_view> words;
    constexpr std::string_view blanks = " \t\r";
    // "\r" counts as a blank, so a script with Windows line ends yields the word "bash" and not
    // "bash\r".
    for (std::size_t i = line.find_first_not_of(blanks); i != std::string_view::npos;
         i = line.find_first_not_of(blanks, i)) {
        std::size_t end = std::min(line.find_first_of(blanks, i), line.size());
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    auto fileName = [](std::string_view path) {
        auto slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    };
    std::size_t at = 0;
    // For "/usr/bin/env -s bash -e", env and its option are stepped over and "bash" decides; words
    // after the interpreter are not looked at.
    if (at < words.size() && fileName(words[at]) == "env") {
        ++at;
        while (at < words.size() && words[at].starts_with("-")) ++at;
    }
    return at < words.size() && (fileName(words[at]) == "bash" || fileName(words[at]) == "sh");
}

}  // namespace

std::string sourceHost(const std::string& url) {
    auto u = parseURL(url);
    return u && !u->host.empty() ? u->host : url;
}

base::Status validateScript(std::string_view bytes, std::string_view contentType, ScriptKind kind) {
    const char* refusal = kind == ScriptKind::Shell ? kNotAShellScript : kNotAScript;
    // A UTF-8 byte order mark would otherwise stand before "#!" or "param" and make the
    // recognisers miss them.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    std::string head = toLower(trimSpace(bytes).substr(0, 4096));
    // Either sign is enough: a page sent with a plain text type is caught by its markup.
    if (toLower(contentType).find("html") != std::string::npos || head.find("<!doctype") != std::string::npos ||
        head.find("<html") != std::string::npos) {
        return base::fail(refusal);
    }
    bool looksRight = kind == ScriptKind::Shell ? hasShellShebang(head) : hasParamBlock(head);
    if (!looksRight) return base::fail(refusal);
    return {};
}

base::Result<std::string> fetchScript(const base::Context& parent, const ScriptClient& client, const std::string& url,
                                      ScriptKind kind) {
    // One limit of 30 seconds covers the whole chain of requests, not each hop.
    auto token = base::Context::withTimeout(parent, std::chrono::seconds(30));
    std::string next = url;
    for (int requests = 1;; ++requests) {
        platform::HttpRequest req;
        req.url = next;
        req.headers = {{"User-Agent", kInstallerUserAgent}};
        // One byte more than the limit is let in, so that a body of exactly 1048576 bytes passes
        // and a longer one, cut at 1048577, fails the size test below.
        req.maxBodyBytes = kScriptLimit + 1;
        req.truncateBody = true;
        auto resp = client.http->send(token, req);
        if (!resp) return base::fail(resp.error().error());
        int status = resp->status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect status without a Location falls through to the status test and is reported
        // as, say, "HTTP 302".
        if (redirect && !resp->header("Location").empty()) {
            // A relative Location is resolved against the URL just requested, not the first one.
            // If that fails the raw text is used, so the rule judges the same text that the next
            // request would send. The rule also limits the chain: it gets the count, 1 at the
            // first redirect.
            auto target = platform::detail::resolveRedirect(next, resp->header("Location"));
            std::string candidate = target.value_or(resp->header("Location"));
            if (client.redirect) CV_TRY_STATUS(client.redirect(candidate, requests));
            next = candidate;
            continue;
        }
        if (status != 200) return base::fail(base::format("HTTP %d", {status}));
        if (resp->body.size() > kScriptLimit) return base::fail("安装脚本超过大小限制");
        CV_TRY_STATUS(validateScript(resp->body, resp->header("Content-Type"), kind));
        return std::move(resp->body);
    }
}

}  // namespace corvalet::toolinstall
