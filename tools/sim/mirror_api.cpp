/*
 * Answers download requests in two roles, a mirror that wants a ticket in the path and a vendor
 * host that wants none, from one set of files in SimState. Each entry point turns its own form of
 * URL into a key of mirror.files and, holding sim.mu, hands it to answerLocked. That step chooses
 * between an injected fault, a 404 and the file, and logs the request. Files pass through
 * fileAnswer, which applies validators, ranges and short delivery in that order.
 */
#include "mirror_api.h"

#include <charconv>

#include "toolinstall/native.h"
#include "toolinstall/url.h"

namespace corvalet::sim {

using testing::TestRequest;
using testing::TestResponse;

namespace {

constexpr const char* kNoticePage =
    "<!DOCTYPE html><html><head><title>访问受限</title></head><body><h1>当前地区暂不可用</h1></body></html>";

// The whole text must be decimal digits: "12" gives 12, while "", "-1", "12x" and a value too big
// for size_t give nothing.
std::optional<std::size_t> number(std::string_view text) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

// One range "bytes=A-" or "bytes=A-B" within a file of that size, as first and last byte.
std::optional<std::pair<std::size_t, std::size_t>> parseRange(const std::string& header, std::size_t size) {
    if (!header.starts_with("bytes=")) return std::nullopt;
    std::string_view byteRange(header);
    byteRange.remove_prefix(6);
    auto dash = byteRange.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = number(byteRange.substr(0, dash));
    // Also refuses everything for an empty file, so size - 1 below cannot wrap around.
    if (!first || *first >= size) return std::nullopt;
    std::size_t last = size - 1;
    // With 1000 bytes, "bytes=100-" gives 100 to 999 and "bytes=0-4999" is cut to 0 to 999. A
    // suffix "bytes=-500" or a list "bytes=0-1,5-6" fails in number, and fileAnswer turns that
    // into a 416.
    if (dash + 1 < byteRange.size()) {
        auto given = number(byteRange.substr(dash + 1));
        if (!given || *given < *first) return std::nullopt;
        last = std::min(*given, size - 1);
    }
    return std::pair{*first, last};
}

// If-Range as a server must judge it: an entity tag by strong comparison (a weak one never
// matches), a date by exact equality with the Last-Modified sent.
bool ifRangeMatches(const std::string& ifRange, const std::string& etag, const std::string& lastModified) {
    // Without If-Range the range applies unconditionally.
    if (ifRange.empty()) return true;
    if (ifRange.starts_with("\"") || ifRange.starts_with("W/"))
        return !etag.empty() && !etag.starts_with("W/") && ifRange == etag;
    return !lastModified.empty() && ifRange == lastModified;
}

// These kinds take the place of the file's answer; other delivery kinds only shape how fileAnswer
// sends it. A kind added here needs a branch in faultAnswer, or it ends in the plain status answer
// there.
bool replacesAnswer(const std::string& kind) {
    return kind == "status" || kind == "html" || kind == "reset" || kind == "close" || kind == "hang" ||
           kind == "redirect";
}

// Builds the whole answer for a kind that replacesAnswer accepts. A status of 0 or an empty text
// field means the default of that kind; "status" itself has no branch and is what remains at the
// end.
TestResponse faultAnswer(const MirrorFault& f) {
    if (f.kind == "reset") return TestResponse::reset();
    if (f.kind == "hang") return TestResponse::hang();
    if (f.kind == "close") return TestResponse{.action = TestResponse::Action::Close};
    if (f.kind == "html")
        return TestResponse::text(f.status ? f.status : 200, f.body.empty() ? kNoticePage : f.body,
                                  "text/html; charset=utf-8");
    if (f.kind == "redirect")
        return TestResponse::redirect(f.status ? f.status : 302,
                                      f.body.empty() ? "https://127.0.0.1:1/elsewhere" : f.body);
    std::string body = f.body;
    // Repeats the body up to the wanted size: "ab" with size 5 grows to "ababab" and is cut to
    // "ababa". A size no larger than the body leaves it whole.
    if (f.size > body.size()) {
        std::string unit = body.empty() ? std::string("x") : body;
        while (body.size() < f.size) body += unit;
        body.resize(f.size);
    }
    return TestResponse::text(f.status ? f.status : 503, body,
                              f.contentType.empty() ? "text/plain; charset=utf-8" : f.contentType);
}

TestResponse fileAnswer(const MirrorFile& file, const TestRequest& r, const std::optional<MirrorFault>& validators,
                        const std::optional<MirrorFault>& delivery) {
    // Copies, because a validators fault changes them for this answer only. The change comes
    // before the If-Range check, so a weakened or removed validator also makes a conditional range
    // fall back to the full file with 200.
    std::string etag = file.etag, lastModified = file.lastModified;
    if (validators && validators->kind == "weak_etag") etag = "W/" + etag;
    if (validators && validators->kind == "no_validators") etag.clear(), lastModified.clear();

    TestResponse resp = TestResponse::text(200, file.body, file.contentType);
    resp.headers.emplace_back("Accept-Ranges", "bytes");
    if (!etag.empty()) resp.headers.emplace_back("ETag", etag);
    if (!lastModified.empty()) resp.headers.emplace_back("Last-Modified", lastModified);

    std::string range = r.header("Range");
    bool ignoreRange = delivery && delivery->kind == "full_for_range";
    if (!range.empty() && !ignoreRange && ifRangeMatches(r.header("If-Range"), etag, lastModified)) {
        auto span = parseRange(range, file.body.size());
        if (!span) {
            // Replaces the answer built so far, so a 416 carries neither the validators nor
            // Accept-Ranges.
            resp = TestResponse::text(416, "range not satisfiable");
            resp.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.body.size()));
        } else {
            resp.status = 206;
            // Both ends are inclusive, hence the + 1: 100 to 199 is 100 bytes, announced as "bytes
            // 100-199/SIZE" with the size of the whole file.
            resp.body = file.body.substr(span->first, span->second - span->first + 1);
            resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                           std::to_string(span->second) + "/" +
                                                           std::to_string(file.body.size()));
        }
    }
    // Runs after the range handling, so HEAD announces the length that the same GET would send.
    // Stall and cut do not apply to it.
    if (r.method == "HEAD") {
        resp.declaredLength = resp.body.size();
        resp.body.clear();
        resp.headersOnly = true;
    } else if (delivery && (delivery->kind == "stall" || delivery->kind == "cut") &&
               delivery->after < resp.body.size()) {
        // The full length is announced, part of the body is sent, then the mirror stops sending
        // (stall) or drops the connection (cut).
        resp.declaredLength = resp.body.size();
        // The offset counts from the start of the body being sent, not of the file: with after =
        // 10, a range from byte 100 breaks off after byte 109. An offset at or past the end leaves
        // the answer whole.
        resp.body.resize(delivery->after);
        resp.closeWhenShort = delivery->kind == "cut";
    }
    return resp;
}

// A shell script as the vendors' stand-in serves it: its release base names the stand-in itself
// instead of the vendor's host, because a script run with bash against the stand-in cannot reach
// that host. The mirror keeps the vendor's base, which the client rewrites to its relay.
MirrorFile vendorScript(const MirrorFile& file, const std::string& vendorURL) {
    std::string body = file.body;
    for (const char* tool : {"claude-code", "codex"}) {
        const std::string& official = toolinstall::relayToolFor(tool)->officialBase;
        const std::string own = vendorURL + toolinstall::parseURL(official)->path;
        // The search goes on behind the inserted text, so a replacement that contained the
        // official base would not be replaced again without end.
        for (auto at = body.find(official); at != std::string::npos; at = body.find(official, at + own.size())) {
            body.replace(at, official.size(), own);
        }
    }
    // Made anew rather than copied, so that digest and ETag belong to the changed body.
    return makeMirrorFile(std::move(body), file.contentType);
}

// Common to both servers; the caller holds sim.mu and has already mapped the path to a key of
// mirror.files.
TestResponse answerLocked(SimState& sim, const std::string& server, const TestRequest& r, const std::string& path) {
    MirrorRequest record{server, r.method, path, r.header("Range"), r.header("If-Range")};
    TestResponse resp;
    if (r.method != "GET" && r.method != "HEAD") {
        resp = TestResponse::text(405, "method not allowed");
    } else {
        bool ranged = !record.range.empty();
        // Asked for separately, so one request can meet a changed validator and a delivery fault
        // together.
        auto validators = sim.mirror.takeFaultLocked(server, r.method, path, ranged, true);
        auto delivery = sim.mirror.takeFaultLocked(server, r.method, path, ranged, false);
        auto file = sim.mirror.files.find(path);
        // Tested before the file lookup, so a fault can also answer for a path that has no file.
        if (delivery && replacesAnswer(delivery->kind)) {
            resp = faultAnswer(*delivery);
        } else if (file == sim.mirror.files.end()) {
            resp = TestResponse::text(404, "not found");
        } else if (server == "vendor" && path.ends_with(".sh")) {
            resp = fileAnswer(vendorScript(file->second, sim.mirror.vendorURL), r, validators, delivery);
        } else {
            resp = fileAnswer(file->second, r, validators, delivery);
        }
        if (delivery) resp.delay += delivery->delay;
    }
    // An answer that is no HTTP response, such as a closed connection, is logged with status 0.
    record.status = resp.action == TestResponse::Action::Respond ? resp.status : 0;
    sim.mirror.recordLocked(std::move(record));
    return resp;
}

}  // namespace

TestResponse serveMirror(SimState& sim, const TestRequest& r) {
    // /t/USER/PASSWORD/FILE, each credential escaped as one path segment.
    auto userEnd = r.path.starts_with("/t/") ? r.path.find('/', 3) : std::string::npos;
    // In "/t/ann/pw/codex/install.sh" the user ends at 6 and the password at 9; the file is the
    // rest with its slash, "/codex/install.sh", as the keys of mirror.files are written.
    auto passwordEnd = userEnd == std::string::npos ? std::string::npos : r.path.find('/', userEnd + 1);
    std::lock_guard lock(sim.mu);
    if (passwordEnd == std::string::npos) {
        sim.mirror.recordLocked({"mirror", r.method, r.path, "", "", 404});
        return TestResponse::text(404, "not found");
    }
    // Unescaped only after the split, so an escaped slash inside a credential does not shift the
    // boundaries. A credential that cannot be unescaped is refused like an unknown ticket.
    auto user = toolinstall::pathUnescape(std::string_view(r.path).substr(3, userEnd - 3));
    auto password = toolinstall::pathUnescape(std::string_view(r.path).substr(userEnd + 1, passwordEnd - userEnd - 1));
    std::string file = r.path.substr(passwordEnd);
    const MirrorTicket* ticket = user && password ? validTicketLocked(sim, *user, *password) : nullptr;
    // A ticket opens only its own tool's prefix: one for codex gets 403 for the Claude Code files.
    if (!ticket || !file.starts_with(toolinstall::relayToolFor(ticket->tool)->prefix)) {
        sim.mirror.recordLocked({"mirror", r.method, file, "", "", 403});
        return TestResponse::text(403, "ticket refused");
    }
    return answerLocked(sim, "mirror", r, file);
}

TestResponse serveVendor(SimState& sim, const TestRequest& r) {
    // The vendors' paths: the official Claude Code script, and each tool's release base (the path
    // of its official base) mapped onto the mirror's prefix of that tool.
    std::string file = r.path;
    if (file == "/install.ps1") file = "/claude-code-releases/bootstrap.ps1";
    if (file == "/install.sh") file = "/claude-code-releases/bootstrap.sh";
    for (const char* tool : {"claude-code", "codex"}) {
        const auto* rt = toolinstall::relayToolFor(tool);
        // The closing slash keeps a longer sibling name from matching. It is cut off together with
        // the base, so the tool's prefix has to end in a slash itself. A path under neither base
        // stays as it is, which lets the mirror's own paths work here too.
        std::string base = toolinstall::parseURL(rt->officialBase)->path + "/";
        if (file.starts_with(base)) file = rt->prefix + file.substr(base.size());
    }
    std::lock_guard lock(sim.mu);
    return answerLocked(sim, "vendor", r, file);
}

}  // namespace corvalet::sim
