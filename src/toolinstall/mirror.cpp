#include "toolinstall/mirror.h"

#include <regex>

#include "toolinstall/native.h"
#include "toolinstall/url.h"

namespace corvalet::toolinstall {

// The service's download mirror; the proxy it hands out in tickets listens on port 9443.
const char* const kBuiltinMirrorBase = "https://dl.corvalet.com";
const char* const kProxyAllowed = "dl.corvalet.com:9443";

const RelayTool* relayToolFor(const std::string& tool) {
    // The vendors' release bases: the hosts their official install scripts download from.
    static const RelayTool claude{"/claude-code-releases/",
                                  "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/claude-code-releases",
                                  R"([ \t]*\$DOWNLOAD_BASE_URL[ \t]*=[^\r\n]*)"};
    static const RelayTool codex{"/codex/", "https://chatgpt.com/codex", R"([ \t]*\$ReleasesBaseUri[ \t]*=[^\r\n]*)"};
    if (tool == "claude-code") return &claude;
    if (tool == "codex") return &codex;
    return nullptr;
}

std::string Native::mirrorBase() const {
    std::string base = MirrorBase.empty() ? kBuiltinMirrorBase : MirrorBase;
    if (base.ends_with("/")) base.pop_back();
    return base;
}

bool Native::isMirror(const std::string& url) const {
    auto u = parseURL(url);
    auto m = parseURL(mirrorBase());
    return u && m && u->scheme == "https" && m->scheme == "https" && toLower(u->host) == toLower(m->host);
}

std::string mirrorUpstream(const std::string& mirrorBase, const ProxyTicket& ticket) {
    return mirrorBase + "/t/" + pathEscape(ticket.Username) + "/" + pathEscape(ticket.Password);
}

base::Result<std::string> rewriteScript(const std::string& script, const std::string& tool, const std::string& relayBase) {
    const RelayTool* rt = relayToolFor(tool);
    if (!rt) return base::fail("没有这个工具的下载加速");
    // Case-insensitive, line by line: the assignment may be written in any case.
    std::regex line("^" + rt->baseLine, std::regex::ECMAScript | std::regex::icase);
    bool found = false;
    std::size_t start = 0;
    while (start <= script.size() && !found) {
        auto end = script.find('\n', start);
        std::string l = script.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::smatch m;
        if (std::regex_search(l, m, line) && m.str(0).find(rt->officialBase) != std::string::npos) found = true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!found) return base::fail("官方安装脚本格式已变化，无法使用下载加速");
    std::string replacement = relayBase + rt->prefix.substr(0, rt->prefix.size() - 1);
    std::string out;
    std::size_t pos = 0;
    for (auto hit = script.find(rt->officialBase); hit != std::string::npos; hit = script.find(rt->officialBase, pos)) {
        out.append(script, pos, hit - pos);
        out += replacement;
        pos = hit + rt->officialBase.size();
    }
    out.append(script, pos);
    return out;
}

base::Result<MirrorStart> startMirror(const base::Context& token, const MirrorSetup& s) {
    const RelayTool* rt = relayToolFor(s.tool);
    auto src = parseURL(s.sourceURL);
    if (!rt || !src || !src->path.starts_with(rt->prefix)) return base::fail("下载加速的安装源地址不属于这个工具");
    std::string upstream = mirrorUpstream(s.mirrorBase, s.ticket);
    SecretRedactor* redactor = s.redactor;
    InstallLog* log = s.log;
    ProgressFn progress = s.progress;
    std::string logPath = s.logPath;
    auto note = [redactor, log, progress, logPath](const std::string& message, bool show) {
        std::string masked = redactor->String(message);
        log->note(masked);
        if (show && progress) progress({.Phase = "install", .Message = masked, .LogPath = logPath});
    };
    auto relay = CV_TRY(Relay::start(token, rt->prefix, upstream, s.templateClient, note,
                                     [redactor](const std::string& text) { return redactor->String(text); }, s.tune));

    platform::HttpClientOptions options = s.templateClient.value_or(platform::HttpClientOptions{});
    options.timeout = std::chrono::seconds(30);
    options.redirects = platform::RedirectPolicy::Never;
    ScriptClient client{platform::makeHttpClient(options),
                        [](const std::string&, int) -> base::Status { return base::fail("下载加速返回了不支持的重定向"); }};
    auto script = fetchScript(token, client, upstream + src->path);
    if (!script) {
        relay->Close();
        return base::fail(redactor->String(script.error().text()));
    }
    auto rewritten = rewriteScript(*script, s.tool, relay->BaseURL());
    if (!rewritten) {
        relay->Close();
        return base::fail(rewritten.error());
    }
    return MirrorStart{std::move(relay), std::move(*rewritten)};
}

}  // namespace corvalet::toolinstall
