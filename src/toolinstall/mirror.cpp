/*
 * Prepares an install script whose downloads go through the mirror. startMirror starts a relay,
 * fetches the script from the address built out of the ticket, and has rewriteScript put the
 * relay's address in place of the vendor's release base; the caller receives the running relay and
 * the script together. The prefix, release base and variable names that these steps share come
 * from relayToolFor. The ticket's password is part of the upstream address, so relay notes and
 * fetch errors pass through the redactor.
 */
#include "toolinstall/mirror.h"

#include <optional>
#include <string_view>

#include "toolinstall/native.h"
#include "toolinstall/url.h"

namespace corvalet::toolinstall {

// The service's download mirror; the proxy it hands out in tickets listens on port 9443.
const char* const kBuiltinMirrorBase = "https://dl.corvalet.com";
const char* const kProxyAllowed = "dl.corvalet.com:9443";

// The pointers lead to static objects, valid for the program's life and not to be freed. An
// unknown tool gives null, which callers must check.
const RelayTool* relayToolFor(const std::string& tool) {
    // The vendors' release bases: the hosts their official install scripts download from.
    static const RelayTool claude{
        "/claude-code-releases/",
        "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/claude-code-releases",
        "$DOWNLOAD_BASE_URL", "GCS_BUCKET"};
    static const RelayTool codex{"/codex/", "https://chatgpt.com/codex", "$ReleasesBaseUri", "RELEASES_BASE_URL"};
    if (tool == "claude-code") return &claude;
    if (tool == "codex") return &codex;
    return nullptr;
}

std::string Native::mirrorBase() const {
    std::string base = MirrorBase.empty() ? kBuiltinMirrorBase : MirrorBase;
    // Paths are appended with their own leading slash, so a base kept with its "/" would give
    // "//t/" in mirrorUpstream.
    if (base.ends_with("/")) base.pop_back();
    return base;
}

bool Native::isMirror(const std::string& url) const {
    auto u = parseURL(url);
    auto m = parseURL(mirrorBase());
    // The host and https decide; the path is not compared. An address that does not parse is not
    // the mirror.
    return u && m && u->scheme == "https" && m->scheme == "https" && toLower(u->host) == toLower(m->host);
}

// The user name and password become path segments, so the result is itself a secret and must be
// masked before it is logged or shown.
std::string mirrorUpstream(const std::string& mirrorBase, const ProxyTicket& ticket) {
    return mirrorBase + "/t/" + pathEscape(ticket.Username) + "/" + pathEscape(ticket.Password);
}

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// The assignment of `variable` that a script line makes, from the line's start to its end (a
// carriage return ends it too): blanks, the variable (PowerShell: in any case; a shell: exactly,
// after an optional "export " or "readonly "), blanks, "=" and the rest.
// Written by hand: a pattern over a script line (which a server may make any length) would
// recurse once per character in std::regex and overflow the stack.
std::optional<std::string_view> assignmentOf(std::string_view line, std::string_view variable, ScriptKind kind) {
    line = line.substr(0, line.find('\r'));
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos) return std::nullopt;
    if (kind == ScriptKind::Shell) {
        for (std::string_view keyword : {"export", "readonly"}) {
            std::string_view rest = line.substr(i);
            // The keyword counts only with a blank after it, so a name that merely begins with
            // "export" is left whole. One keyword at most is skipped: "export readonly X=" does
            // not match.
            if (rest.starts_with(keyword) && rest.size() > keyword.size() &&
                (rest[keyword.size()] == ' ' || rest[keyword.size()] == '\t')) {
                i = line.find_first_not_of(" \t", i + keyword.size());
                if (i == std::string_view::npos) return std::nullopt;
                break;
            }
        }
    }
    // Near the line's end substr returns fewer characters, and the comparison then fails without
    // reading past the end.
    std::string_view name = line.substr(i, variable.size());
    bool named = kind == ScriptKind::Shell ? name == variable : equalsIgnoringCase(name, variable);
    if (!named) return std::nullopt;
    // Only blanks may stand between the name and "=". For GCS_BUCKET, a line starting
    // "GCS_BUCKET_OLD=" stops at "_" and is refused.
    i = line.find_first_not_of(" \t", i + variable.size());
    if (i == std::string_view::npos || line[i] != '=') return std::nullopt;
    // This is the whole line, not just the value; the caller searches it for the release base.
    return line;
}

}  // namespace

base::Result<std::string> rewriteScript(const std::string& script, const std::string& tool,
                                        const std::string& relayBase, ScriptKind kind) {
    const RelayTool* rt = relayToolFor(tool);
    if (!rt) return base::fail("没有这个工具的下载加速");
    const std::string& variable = kind == ScriptKind::Shell ? rt->shellBaseVariable : rt->baseVariable;
    bool found = false;
    std::string_view rest = script;
    // The release base must stand in an assignment of the expected variable. Finding it elsewhere,
    // in a comment for example, is not enough, and the script is then refused instead of being
    // returned unchanged.
    while (!found) {
        auto end = rest.find('\n');
        auto assignment = assignmentOf(rest.substr(0, end), variable, kind);
        if (assignment && assignment->find(rt->officialBase) != std::string_view::npos) found = true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (!found) return base::fail("官方安装脚本格式已变化，无法使用下载加速");
    // The release base has no trailing slash, so the prefix loses its own: "/codex/" adds "/codex"
    // to relayBase.
    std::string replacement = relayBase + rt->prefix.substr(0, rt->prefix.size() - 1);
    std::string out;
    std::size_t pos = 0;
    // Once the check has passed, every occurrence is replaced, not only the one in the assignment.
    // The search goes on behind the hit in the original text, so inserted text is not scanned
    // again.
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
    // Only the path of sourceURL is used later, appended to the upstream address, and it must lie
    // under the prefix the relay is started with.
    if (!rt || !src || !src->path.starts_with(rt->prefix)) return base::fail("下载加速的安装源地址不属于这个工具");
    std::string upstream = mirrorUpstream(s.mirrorBase, s.ticket);
    SecretRedactor* redactor = s.redactor;
    InstallLog* log = s.log;
    ProgressFn progress = s.progress;
    std::string logPath = s.logPath;
    // Captured by value because the relay keeps running after this function returns. The redactor
    // and the log are plain pointers, so both must outlive the relay.
    auto note = [redactor, log, progress, logPath](const std::string& message, bool show) {
        std::string masked = redactor->String(message);
        log->note(masked);
        if (show && progress) progress({.Phase = "install", .Message = masked, .LogPath = logPath});
    };
    // The relay starts before the script is fetched, since rewriting needs its BaseURL. Each
    // failure below must therefore close it.
    auto relay = CV_TRY(Relay::start(
        token, rt->prefix, upstream, s.templateClient, note,
        [redactor](const std::string& text) { return redactor->String(text); }, s.tune));

    platform::HttpClientOptions options = s.templateClient.value_or(platform::HttpClientOptions{});
    options.timeout = std::chrono::seconds(30);
    options.redirects = platform::RedirectPolicy::Never;
    ScriptClient client{platform::makeHttpClient(options), [](const std::string&, int) -> base::Status {
                            return base::fail("下载加速返回了不支持的重定向");
                        }};
    auto script = fetchScript(token, client, upstream + src->path, s.scriptKind);
    if (!script) {
        relay->Close();
        // The error may quote the upstream address with the ticket in it, so it is masked before
        // it leaves.
        return base::fail(redactor->String(script.error().text()));
    }
    auto rewritten = rewriteScript(*script, s.tool, relay->BaseURL(), s.scriptKind);
    if (!rewritten) {
        relay->Close();
        return base::fail(rewritten.error());
    }
    // Ownership of the relay passes to the caller, who must keep it open while the script runs:
    // the script's downloads now point to it.
    return MirrorStart{std::move(relay), std::move(*rewritten)};
}

}  // namespace corvalet::toolinstall
