/*
 * Builds changed copies of an environment list and leaves the list passed in as it is. The
 * functions that rewrite a list compare upper-cased names, so "https_proxy" counts as
 * "HTTPS_PROXY", and copy the entries they keep in their order. They append the new settings last,
 * after dropping the old ones, so no earlier value stays beside its replacement. The lookup by
 * name, in contrast, is case-sensitive.
 */
#include "toolinstall/env_list.h"

#include <algorithm>
#include <cctype>

#ifdef _WIN32
#include <windows.h>

#include "base/wide_text_windows.h"
#else
extern char** environ;
#endif

namespace corvalet::toolinstall {

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    // toupper is undefined for negative values, which a plain char above 127 may have, hence the
    // cast.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

// Returns a view into the entry, so it must not outlive that string. An entry without "=" is all
// name.
std::string_view envName(std::string_view entry) {
    // Windows keeps per-drive entries such as "=C:=C:\"; their name begins with "=".
    auto eq = entry.find('=', entry.starts_with("=") ? 1 : 0);
    return entry.substr(0, eq);
}

EnvList processEnvironment() {
    EnvList out;
#ifdef _WIN32
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return out;
    // The block is a run of zero-terminated strings closed by an empty one, which ends the loop.
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) out.push_back(base::narrow(p));
    ::FreeEnvironmentStringsW(block);
#else
    for (char** p = environ; p && *p; ++p) out.emplace_back(*p);
#endif
    return out;
}

EnvList installerEnv(const EnvList& env) {
    EnvList out;
    for (const auto& entry : env) {
        std::string name = upper(envName(entry));
        if (name.find("API_KEY") != std::string::npos || name.ends_with("_TOKEN") ||
            name.find("PASSWORD") != std::string::npos || name == "CODEX_NON_INTERACTIVE") {
            continue;
        }
        out.push_back(entry);
    }
    out.push_back("CODEX_NON_INTERACTIVE=1");
    return out;
}

EnvList withProxyEnv(const EnvList& env, const std::string& proxyURL, const std::string& mirrorHost) {
    static constexpr std::string_view kReplaced[] = {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY",
                                                     "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"};
    EnvList out;
    for (const auto& entry : env) {
        std::string name = upper(envName(entry));
        // ALL_PROXY is dropped but not set again below, so HTTPS_PROXY and HTTP_PROXY alone name
        // the proxy.
        if (std::ranges::find(kReplaced, name) != std::end(kReplaced)) continue;
        out.push_back(entry);
    }
    out.push_back("HTTPS_PROXY=" + proxyURL);
    out.push_back("HTTP_PROXY=" + proxyURL);
    out.push_back("NO_PROXY=localhost,127.0.0.1,::1," + mirrorHost);
    out.push_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
    return out;
}

EnvList withLoopbackNoProxy(const EnvList& env) {
    EnvList out;
    std::string value;
    bool found = false;
    for (const auto& entry : env) {
        std::string_view name = envName(entry);
        // Every spelling of NO_PROXY is taken out and the first non-empty value becomes the base
        // of the single entry added at the end.
        if (upper(name) != "NO_PROXY") {
            out.push_back(entry);
            continue;
        }
        // For a bare "NO_PROXY" without "=", name.size() + 1 is 9 but the entry has 8 characters;
        // substr would throw without the min.
        std::string_view v = std::string_view(entry).substr(std::min(entry.size(), name.size() + 1));
        if (!found && !v.empty()) {
            value = std::string(v);
            found = true;
        }
    }
    std::vector<std::string> have;
    // An empty value yields one empty item and then stops, as start becomes 1.
    for (std::size_t start = 0; start <= value.size();) {
        auto comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        have.push_back(lower(trimmed(std::string_view(value).substr(start, comma - start))));
        start = comma + 1;
    }
    for (std::string_view host : {"localhost", "127.0.0.1", "::1"}) {
        if (std::ranges::find(have, host) != have.end()) continue;
        if (!value.empty()) value += ",";
        value += host;
    }
    out.push_back("NO_PROXY=" + value);
    return out;
}

std::string envValue(const EnvList& env, std::string_view name) {
    for (const auto& e : env) {
        // The size test keeps the index in range, and the "=" test stops PATH from matching
        // "PATHEXT=...".
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
    }
    return {};
}

}  // namespace corvalet::toolinstall
