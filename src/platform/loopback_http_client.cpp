#include "platform/loopback_http_client.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/http_client_internal.h"
#include "platform/loopback_socket.h"

namespace corvalet::platform {

namespace {

using Kind = HttpFailure::Kind;
using Clock = base::Context::Clock;

// Status line and headers together may not exceed this; the bridge sends a few hundred bytes.
constexpr std::size_t kMaxHead = 64 * 1024;

// Pass false for reached when a request is refused before a connection is opened, as the URL and
// header checks do.
std::unexpected<HttpFailure> failure(Kind kind, std::string message, bool reached = true) {
    return std::unexpected(HttpFailure{kind, std::move(message), reached});
}

// Maps ASCII letters only, so the result does not depend on the locale as std::tolower would.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result is a view into the argument and must not outlive it. A carriage return is dropped
// only at the end, where cutting a line at its line feed leaves one.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "http://127.0.0.1:PORT" followed by a path (or nothing, or a query): the port and the target.
struct Target {
    std::uint16_t port = 0;
    std::string hostHeader;
    std::string path;
};

std::optional<Target> parseURL(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return std::nullopt;
    std::string_view rest = url.substr(prefix.size());
    auto end = rest.find_first_of("/?#");
    std::string_view port = rest.substr(0, end);
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "80a" would pass as 80 unless p is checked
    // against the end. Overflow shows up in ec.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value < 1 || value > 65535)
        return std::nullopt;
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A fragment is for the client alone and is not part of a request target.
    path = path.substr(0, path.find('#'));
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        // A space would end the target early in the request line, and a line break would begin a
        // header. Bytes from 0x80 up pass unchanged.
        if (u <= 0x20 || u == 0x7F) return std::nullopt;
    }
    Target t{static_cast<std::uint16_t>(value), "127.0.0.1:" + std::string(port), std::string(path)};
    if (t.path.empty() || t.path.front() == '?') t.path.insert(0, "/");
    return t;
}

// A header name is a token; a value has no line break (which would start a header of its own).
bool validHeader(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // A colon inside the name would move the border between name and value.
        if (u <= 0x20 || u >= 0x7F || c == ':') return false;
    }
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The method goes into the request line as it is. Refusing lower case also lets run and readBody
// compare with "HEAD", "POST" and "PUT" exactly.
bool validMethod(std::string_view method) {
    return !method.empty() && std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
}

struct Head {
    int status = 0;
    HttpHeaders headers;
};

// Status line and header lines of one response, without the blank line that ends them.
std::optional<Head> parseHead(std::string_view text) {
    Head head;
    auto eol = text.find('\n');
    std::string_view statusLine = trim(text.substr(0, eol));
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.") || statusLine[8] != ' ') return std::nullopt;
    // In "HTTP/1.1 200 OK" the version fills positions 0 to 7, the space is at 8 and the code at 9
    // to 11. The minimum length of 12 makes these fixed offsets valid.
    std::string_view code = statusLine.substr(9, 3);
    if (!std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }) ||
        (statusLine.size() > 12 && statusLine[12] != ' ')) {
        return std::nullopt;
    }
    head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // eol is the line feed ending the line just handled. The blank line at the end of the head has
    // no colon, so it is skipped like other unusable lines.
    while (eol != std::string_view::npos) {
        text.remove_prefix(eol + 1);
        eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto colon = line.find(':');
        // Lines that are not "name: value" carry nothing a caller could use.
        if (colon == std::string_view::npos || colon == 0) continue;
        // Repeated names stay separate entries in order of arrival; readBody needs this to compare
        // several Content-Length fields.
        head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return head;
}

// Accepts digits of the given base and nothing else: "1a" in base 16 is 26, while an empty text, a
// sign, a "0x" prefix or a value too big for size_t gives nullopt.
std::optional<std::size_t> parseLength(std::string_view text, int base) {
    std::size_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return value;
}

// One exchange on its own connection.
class Exchange {
public:
    Exchange(const base::Context& ctx, Clock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}

    HttpResult run(const Target& target, const HttpRequest& request, const HttpClientOptions& options);

private:
    // Reads until buf_ holds at least n bytes beyond pos_; false when the peer closed first.
    std::expected<bool, HttpFailure> fill(std::size_t n);
    std::expected<Head, HttpFailure> readHead();
    // Reads the line ending at the next line feed, without it.
    std::expected<std::string, HttpFailure> readLine(std::size_t limit);
    std::expected<void, HttpFailure> readBody(detail::BodySink& sink, const Head& head, const HttpRequest& request);
    std::expected<void, HttpFailure> readChunked(detail::BodySink& sink);
    // Hands the next n bytes (or all until the peer closes, when n is empty) to the sink.
    std::expected<void, HttpFailure> readSized(detail::BodySink& sink, std::optional<std::size_t> n);

    base::Context ctx_;
    // A point in time rather than a duration, so connecting, sending and every receive draw on the
    // same allowance.
    Clock::time_point deadline_;
    detail::LoopbackSocket socket_;
    // Bytes before pos_ are consumed, those from pos_ on are unread; pos_ never exceeds the size.
    std::string buf_;
    std::size_t pos_ = 0;
};

std::expected<bool, HttpFailure> Exchange::fill(std::size_t n) {
    while (buf_.size() - pos_ < n) {
        // Memory is reclaimed only when nothing is unread. This moves pos_, so callers must search
        // again from pos_ after a fill instead of keeping offsets or views.
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        auto got = socket_.receive(ctx_, buf_, deadline_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return false;
    }
    return true;
}

std::expected<std::string, HttpFailure> Exchange::readLine(std::size_t limit) {
    for (;;) {
        auto eol = buf_.find('\n', pos_);
        if (eol != std::string::npos) {
            std::string line = buf_.substr(pos_, eol - pos_);
            pos_ = eol + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (buf_.size() - pos_ > limit) return failure(Kind::Transport, "malformed response: line too long");
        // Asking for one byte more than is buffered waits for whatever arrives next, then the
        // search is repeated.
        auto more = fill(buf_.size() - pos_ + 1);
        if (!more) return std::unexpected(more.error());
        if (!*more) return failure(Kind::Transport, "connection closed before the response was complete");
    }
}

std::expected<Head, HttpFailure> Exchange::readHead() {
    for (;;) {
        std::size_t end = std::string::npos;
        for (;;) {
            // A blank line ends the head: "\r\n\r\n", or bare line feeds as lenient servers send.
            auto crlf = buf_.find("\n\r\n", pos_);
            auto lf = buf_.find("\n\n", pos_);
            // npos must be kept out of the additions: npos + 3 wraps to 2 and would win the min.
            // For "HTTP/1.1 200 OK\r\n\r\n" the match is at 16, so end is 19, just past the blank
            // line.
            end = std::min(crlf == std::string::npos ? crlf : crlf + 3, lf == std::string::npos ? lf : lf + 2);
            if (end != std::string::npos) break;
            if (buf_.size() - pos_ > kMaxHead) return failure(Kind::Transport, "malformed response: header too large");
            auto more = fill(buf_.size() - pos_ + 1);
            if (!more) return std::unexpected(more.error());
            if (!*more) return failure(Kind::Transport, "connection closed before the response headers");
        }
        auto head = parseHead(std::string_view(buf_).substr(pos_, end - pos_));
        // Leaves pos_ on the first body byte, or on the next head after an interim answer.
        pos_ = end;
        if (!head) return failure(Kind::Transport, "malformed response: bad status line");
        // An interim answer (100 Continue and the like) is followed by the real one.
        if (head->status >= 100 && head->status < 200) continue;
        return *head;
    }
}

std::expected<void, HttpFailure> Exchange::readSized(detail::BodySink& sink, std::optional<std::size_t> n) {
    std::size_t left = n.value_or(0);
    while (!n || left > 0) {
        if (pos_ == buf_.size()) {
            auto more = fill(1);
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                // Without a length, the peer closing is the regular end of the body; with one, it
                // means bytes are missing.
                if (!n) return {};
                return failure(Kind::Transport, "connection closed before the whole body arrived");
            }
        }
        std::size_t take = buf_.size() - pos_;
        // With 10 bytes left and 4096 buffered, only 10 are taken; the rest stay for the next
        // chunk line.
        if (n) take = std::min(take, left);
        bool goOn = sink.append(std::string_view(buf_).substr(pos_, take));
        pos_ += take;
        left -= n ? take : 0;
        // A sink that wants no more is not an error here. Callers read its flags to learn why it
        // stopped.
        if (!goOn) return {};
    }
    return {};
}

// For "5;x=1\r\nhello\r\n0\r\n\r\n" the extension after the semicolon is cut, 5 bytes go to the
// sink, the empty line after them is checked, and size 0 leads to the trailer loop.
std::expected<void, HttpFailure> Exchange::readChunked(detail::BodySink& sink) {
    for (;;) {
        auto line = readLine(1024);
        if (!line) return std::unexpected(line.error());
        std::string_view sizeText = trim(std::string_view(*line).substr(0, line->find(';')));
        auto size = parseLength(sizeText, 16);
        if (!size) return failure(Kind::Transport, "malformed response: bad chunk size");
        if (*size == 0) break;
        auto read = readSized(sink, *size);
        if (!read) return read;
        // Must come before the chunk end is read: a stopped sink can leave pos_ in the middle of
        // the chunk's data, which would then be taken for a line.
        if (sink.tooLarge || sink.stoppedEarly()) return {};
        auto crlf = readLine(2);
        if (!crlf) return std::unexpected(crlf.error());
        if (!crlf->empty()) return failure(Kind::Transport, "malformed response: bad chunk end");
    }
    // Trailer fields up to the blank line; none of them is of use.
    for (;;) {
        auto trailer = readLine(kMaxHead);
        if (!trailer) return std::unexpected(trailer.error());
        if (trailer->empty()) return {};
    }
}

std::expected<void, HttpFailure> Exchange::readBody(detail::BodySink& sink, const Head& head,
                                                    const HttpRequest& request) {
    // These answers have no body even if their headers announce a length; waiting for one would
    // end in a failure or run into the deadline.
    if (request.method == "HEAD" || head.status == 204 || head.status == 304) return {};
    // Transfer-Encoding is looked at first and so overrides Content-Length. The temporary response
    // exists only for its header lookup, and lower copies the result before it is gone.
    std::string coding = lower(HttpResponse{.headers = head.headers}.header("Transfer-Encoding"));
    if (!coding.empty()) {
        auto last = coding.rfind(',');
        // Only the last coding delimits the body: "gzip, chunked" is read in chunks, "gzip" alone
        // until the peer closes. Other codings are not undone here.
        if (trim(last == std::string::npos ? std::string_view(coding) : std::string_view(coding).substr(last + 1)) ==
            "chunked") {
            return readChunked(sink);
        }
        return readSized(sink, std::nullopt);
    }
    std::optional<std::size_t> length;
    for (const auto& [name, value] : head.headers) {
        if (lower(name) != "content-length") continue;
        auto n = parseLength(trim(value), 10);
        // Repeated fields are accepted if they agree, as with 5 and 5; 5 and 6 leave the end of
        // the body unclear and fail.
        if (!n || (length && *length != *n)) return failure(Kind::Transport, "malformed response: bad Content-Length");
        length = n;
    }
    return readSized(sink, length);
}

HttpResult Exchange::run(const Target& target, const HttpRequest& request, const HttpClientOptions& options) {
    std::string out = request.method + " " + target.path + " HTTP/1.1\r\nHost: " + target.hostHeader + "\r\n";
    // The configured agent is only a default; one set in the request wins.
    if (!options.userAgent.empty() && !detail::hasHeader(request.headers, "User-Agent")) {
        out += "User-Agent: " + options.userAgent + "\r\n";
    }
    for (const auto& [name, value] : request.headers) {
        if (!validHeader(name, value)) return failure(Kind::BadURL, "invalid header " + name, false);
        out += name + ": " + value + "\r\n";
    }
    // An empty POST or PUT still states a length of 0, so the server knows that no body follows.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    // One request per connection: nothing is kept open after the answer.
    out += "Connection: close\r\n\r\n";
    out += request.body;

    if (auto c = socket_.connect(ctx_, target.port, deadline_); !c) return std::unexpected(c.error());
    if (auto s = socket_.sendAll(ctx_, out, deadline_); !s) return std::unexpected(s.error());
    auto head = readHead();
    if (!head) return std::unexpected(head.error());

    detail::BodySink sink;
    // The sink needs its cap and modes before readBody appends the first bytes.
    sink.start(detail::bodyCap(request, options), request.truncateBody, request.skipBody);
    if (auto body = readBody(sink, *head, request); !body) return std::unexpected(body.error());
    // readBody reports success when the sink stops it, so an oversized body has to be turned into
    // a failure here.
    if (sink.tooLarge) {
        return failure(Kind::BodyTooLarge,
                       "response body larger than " + std::to_string(detail::bodyCap(request, options)) + " bytes");
    }
    HttpResponse response;
    response.status = head->status;
    response.headers = std::move(head->headers);
    response.body = std::move(sink.body);
    response.bodyTruncated = sink.truncated;
    return response;
}

class LoopbackHttpClient final : public HttpClient {
public:
    explicit LoopbackHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

    HttpResult send(const base::Context& ctx, const HttpRequest& request) override {
        auto budget = detail::requestBudget(ctx, request, options_);
        if (!budget) return std::unexpected(budget.error());
        // Computed once outside the callback, so a chain of redirects shares one budget instead of
        // renewing it per hop.
        auto deadline = Clock::now() + *budget;
        return detail::followRedirects(request, options_, [&](const HttpRequest& hop) -> HttpResult {
            auto target = parseURL(hop.url);
            if (!target || !validMethod(hop.method)) return failure(Kind::BadURL, "invalid URL", false);
            auto result = Exchange(ctx, deadline).run(*target, hop, options_);
            // Each hop records its own URL, so the response names the address that actually
            // answered.
            if (result) result->finalURL = hop.url;
            return result;
        });
    }

private:
    HttpClientOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> makeLoopbackHttpClient(HttpClientOptions options) {
    return std::make_shared<LoopbackHttpClient>(std::move(options));
}

}  // namespace corvalet::platform
