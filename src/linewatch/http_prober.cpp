/*
 * Builds a callable that probes one line and reports the outcome as a sample. Each call stamps the
 * start, checks the joined URL, sends the request and measures the time before judging the answer.
 * Failures come back as a reason in the sample, including exceptions thrown while sending. The
 * client and clock are captured once and serve every call of the returned function.
 */
#include "linewatch/http_prober.h"

#include <cctype>
#include <string_view>

#include "linewatch/status_text.h"

namespace corvalet::linewatch {
namespace {

// The prefix must be given in lower case, as only the text is folded.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Whether a GET request can be formed for the URL: an http or https URL with a host and no
// spaces or control characters.
bool wellFormed(std::string_view url) {
    std::string_view rest;
    if (startsWithNoCase(url, "https://")) {
        rest = url.substr(8);
    } else if (startsWithNoCase(url, "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (hostPort.empty() || hostPort.front() == ':') return false;
    return true;
}

}  // namespace

platform::HttpClientOptions probeClientOptions(std::vector<std::string> extraCAFiles) {
    platform::HttpClientOptions o;
    o.timeout = kProbeTimeout;
    o.redirects = platform::RedirectPolicy::Never;
    o.userAgent = kProbeUserAgent;
    o.extraCAFiles = std::move(extraCAFiles);
    return o;
}

Prober HTTPProber(HTTPProberOptions options) {
    std::shared_ptr<platform::HttpClient> client = options.client;
    // The extra CA files take effect only here; a client passed in keeps its own settings.
    if (!client) client = platform::makeHttpClient(probeClientOptions(std::move(options.extraCAFiles)));
    ClockFn clock = std::move(options.now);

    return [client, clock](const base::Context& ctx, const std::string& baseURL) -> Sample {
        Sample s;
        s.At = readClock(clock);
        const std::string url = baseURL + kProbePath;
        if (!wellFormed(url)) {
            s.Reason = kReasonBadURL;
            return s;
        }
        platform::HttpRequest req;
        req.method = "GET";
        req.url = url;
        req.headers = {{"User-Agent", kProbeUserAgent}};
        req.timeout = kProbeTimeout;
        // Only the status matters: the exchange ends with the headers and no body is read.
        req.skipBody = true;

        platform::HttpResult res;
        try {
            res = client->send(ctx, req);
        } catch (...) {
            // Becomes an ordinary transport failure, so it ends below as unreachable.
            res = std::unexpected(platform::HttpFailure{platform::HttpFailure::Kind::Transport, "probe failed"});
        }
        s.RTT = readClock(clock).since(s.At);
        if (!res) {
            if (res.error().kind == platform::HttpFailure::Kind::BadURL) {
                // Matches the early exit above: a bad address carries no round-trip time, while
                // other failures keep theirs.
                s.RTT = Duration::zero();
                s.Reason = kReasonBadURL;
            } else {
                s.Reason = kReasonUnreachable;
            }
            return s;
        }
        // A 401 is still an answer from the server, which suffices since the probe sets no
        // credentials.
        if (res->status == 200 || res->status == 401) {
            s.OK = true;
            return s;
        }
        s.Reason = "HTTP " + std::string(statusText(res->status));
        return s;
    };
}

}  // namespace corvalet::linewatch
