// Version questions of the tools screen: the latest release of a tool (vendor first, the
// service's site as fall-back) and the version an installed executable reports.

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "toolinstall/install_log.h"
#include "toolinstall/mirror.h"
#include "toolinstall/native.h"
#include "toolinstall/url.h"
#include "toolinstall/version_text.h"

namespace corvalet::toolinstall {

namespace {

// Removes the prefix once at most: "vv1.2.3" becomes "v1.2.3", which the syntax check then
// refuses.
std::string dropPrefix(std::string v, std::string_view prefix) {
    if (v.starts_with(prefix)) v.erase(0, prefix.size());
    return v;
}

}  // namespace

// Asks one address for the latest version. The answer is plain text, except for codex, where it is
// a JSON object with the version in "tag_name"; both end in the same syntax check, so an error
// page sent with status 200 does not pass as a version.
base::Result<std::string> Native::readLatest(const base::Context& token, const std::string& tool,
                                             const std::string& url) {
    platform::HttpClientOptions options =
        Client.value_or(platform::HttpClientOptions{.timeout = std::chrono::seconds(5)});
    // Set after the options are chosen, so it also overrides a configured Client. A redirect
    // answer then fails the status check below.
    options.redirects = platform::RedirectPolicy::Never;
    auto client = platform::makeHttpClient(options);
    platform::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "Corvalet-ToolVersion/1"}};
    req.maxBodyBytes = 2097152;
    auto resp = client->send(token, req);
    if (!resp) {
        if (resp.error().kind == platform::HttpFailure::Kind::BodyTooLarge) return base::fail("版本响应无效");
        if (resp.error().kind == platform::HttpFailure::Kind::BadURL) return base::fail("无效版本地址");
        return base::fail("版本请求失败");
    }
    if (resp->status != 200) return base::fail("版本请求失败");
    std::string body(trimSpace(resp->body));
    std::string version = body;
    if (tool == "codex") {
        // With exceptions turned off, malformed JSON comes back as a discarded value. The type is
        // checked before get, which would throw on anything but a string.
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("tag_name") || !j["tag_name"].is_string())
            return base::fail("版本响应无效");
        // "rust-v0.47.0" becomes "0.47.0"; a tag written "v0.47.0" loses its "v" in the step
        // after.
        version = dropPrefix(j["tag_name"].get<std::string>(), "rust-v");
    }
    version = dropPrefix(version, "v");
    if (!isVersionSyntax(version)) return base::fail("版本响应无效");
    return version;
}

base::Result<std::string> Native::Latest(const base::Context& token, const std::string& tool) {
    if (tool != "claude-code" && tool != "codex") return base::fail("不支持的工具");
    // When LatestSources is set but has no entry for the tool, the list stays empty and only
    // SiteLatest is asked.
    std::vector<std::string> endpoints;
    if (LatestSources) {
        if (auto it = LatestSources->find(tool); it != LatestSources->end()) endpoints = it->second;
    } else {
        endpoints = {relayToolFor(tool)->officialBase + (tool == "codex" ? "/channels/latest" : "/latest")};
    }
    // The first address that yields a valid version wins. The others' errors are dropped, and the
    // caller sees one general message if nothing works.
    for (const auto& url : endpoints) {
        if (token.done()) break;
        auto u = parseURL(url);
        if (!u || u->scheme != "https" || u->host.empty() || u->hasUserInfo) continue;
        // Each address gets its own 5 seconds under the caller's token, so a slow one does not use
        // up the time of the next.
        auto v = readLatest(base::Context::withTimeout(token, std::chrono::seconds(5)), tool, url);
        if (v) return v;
    }
    if (SiteLatest && !token.done()) {
        auto v = SiteLatest(base::Context::withTimeout(token, std::chrono::seconds(8)), tool);
        if (v) {
            // The site's answer passes the same trimming and syntax check as a vendor's.
            std::string text = dropPrefix(std::string(trimSpace(*v)), "v");
            if (isVersionSyntax(text)) return text;
        }
    }
    return base::fail("无法获取最新版本，请检查网络或登录后重新检查");
}

// Finds the version by running the executable with "--version" in its own folder, for at most 4
// seconds. A file that is not a native executable is refused before anything is started.
base::Result<std::string> Native::ReadVersion(const base::Context& token, const std::string& tool,
                                              const std::string& exePath) {
    if (!isNativeExecutable(goos(), exePath)) {
        return base::fail(goos() == "windows" ? "当前不是原生 EXE，请使用原安装方式管理或接管为原生版本"
                                              : "当前不是原生可执行文件，请使用原安装方式管理或接管为原生版本");
    }
    LimitedOutput out;
    EnvList env = installerEnv(ownEnvironment());
    env.push_back("DISABLE_AUTOUPDATER=1");
    env.push_back("DISABLE_UPDATES=1");
    Command cmd{.Path = exePath,
                .Args = {"--version"},
                .Env = env,
                .Dir = base::pathToUtf8(base::pathFromUtf8(exePath).parent_path())};
    auto ran = runner()(base::Context::withTimeout(token, std::chrono::seconds(4)), cmd,
                        [&out](std::string_view b) { out.Write(b); });
    if (!ran) return base::fail("无法读取已安装版本，请重新检查");
    std::string text(trimSpace(cleanOutput(out.String())));
    // Every tool name other than claude-code is matched by the codex pattern.
    auto matched = matchVersionLine(tool == "claude-code" ? tool : "codex", text);
    if (matched) return dropPrefix(matched->second, "v");
    return base::fail("工具未返回有效版本号");
}

}  // namespace corvalet::toolinstall
