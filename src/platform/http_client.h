#pragma once
// The one HTTP client of the program: libcurl on Linux, WinHTTP on Windows.
// Every request carries a Context (cancellation and deadline) and its own time limit; the body
// read is capped, redirects follow a policy, the proxy comes from the environment, and TLS
// certificates are always verified.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvalet::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Limit for this request, from connecting to the last body byte; zero means the client's own.
    std::chrono::milliseconds timeout{0};
    // Cap on the body read for this request; zero means the client's own maxBodyBytes.
    std::size_t maxBodyBytes = 0;
    // When set, a body longer than the cap is cut at the cap (HttpResponse::bodyTruncated) instead
    // of failing with BodyTooLarge; the rest is not read either way.
    bool truncateBody = false;
    // When set, the exchange ends as soon as the status and headers are in; no body is read.
    bool skipBody = false;
    // When set, the body is not kept in HttpResponse::body: each piece goes to this function as it
    // arrives, with the status and headers of the answer it belongs to (every hop of a redirect
    // included). The cap above still counts the pieces. Returning false stops the transfer and
    // the send fails with Kind::Transport. For downloads too large to hold in memory.
    std::function<bool(int status, const HttpHeaders& headers, std::string_view piece)> bodyReceiver;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // names as the server sent them
    std::string body;
    std::string finalURL;        // after any redirects that were followed
    bool bodyTruncated = false;  // the body was cut at the cap (HttpRequest::truncateBody)

    // The first header of that name, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
};

enum class RedirectPolicy { Follow, Never };

struct HttpClientOptions {
    std::chrono::milliseconds timeout{30000};
    RedirectPolicy redirects = RedirectPolicy::Follow;
    int maxRedirects = 10;
    // Bodies longer than this fail with HttpFailure::Kind::BodyTooLarge.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    std::string userAgent;
    // Trusted in addition to the system's certificate authorities (the local stand-in service's CA).
    std::vector<std::string> extraCAFiles;
    bool proxyFromEnvironment = true;
    // When set, every request goes through this proxy ("http://host:port"), whatever the
    // environment says: for checking whether a given proxy reaches a given host.
    std::string proxy;
};

struct HttpFailure {
    enum class Kind {
        Cancelled,     // the Context was cancelled
        Timeout,       // the request's limit or the Context's deadline passed
        Connect,       // no connection could be made (name lookup, refused, unreachable)
        Tls,           // the TLS handshake or certificate check failed
        BodyTooLarge,  // the response body exceeded maxBodyBytes
        Transport,     // the connection broke after it was made
        BadURL,        // the request could not be formed
    };
    Kind kind = Kind::Transport;
    std::string message;
    // False only when the request certainly never reached the server (no connection was made),
    // so that a caller may repeat a request that must not arrive twice.
    bool mayHaveReachedServer = true;

    base::Error error() const { return base::Error(message); }
};

// A response or the transport's failure. [[nodiscard]] like base::Result: a request whose outcome
// nobody reads is a fault.
class [[nodiscard]] HttpResult : public std::expected<HttpResponse, HttpFailure> {
    using Base = std::expected<HttpResponse, HttpFailure>;

public:
    using Base::Base;
    HttpResult(Base other) : Base(std::move(other)) {}
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // A completed exchange is a response whatever its status; only transport problems fail.
    virtual HttpResult send(const base::Context& ctx, const HttpRequest& request) = 0;
};

std::shared_ptr<HttpClient> makeHttpClient(HttpClientOptions options);

}  // namespace corvalet::platform
