#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and the stand-in service: plain or TLS, one
// handler for every request, and misbehaviours on request (delays, resets, hangs, stalled bodies)
// so that clients can be tested against the faults of a real network.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace corvalet::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::string query;   // after "?", without it
    Headers headers;
    std::string body;

    // The first header of that name, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
};

struct TestResponse {
    enum class Action {
        Respond,  // answer normally
        Reset,    // abort the connection with a TCP reset after reading the request
        Close,    // close the connection cleanly without answering
        Hang,     // keep the connection open and never answer (until the server stops)
    };
    Action action = Action::Respond;
    int status = 200;
    Headers headers;
    std::string body;
    // Waited before anything is written (or before the reset, the close).
    std::chrono::milliseconds delay{0};
    // Content-Length to announce instead of the body's size. When larger, the server writes the
    // body and then stalls, leaving the connection open, as a server that stopped sending would.
    std::optional<std::size_t> declaredLength;
    // With a declaredLength larger than the body: close the connection after the body instead of
    // stalling, as a server that died in the middle of a download would.
    bool closeWhenShort = false;
    // An answer to HEAD: the headers only, Content-Length announcing declaredLength (or the
    // body's size) and nothing after them.
    bool headersOnly = false;

    static TestResponse json(int status, std::string body);
    static TestResponse text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static TestResponse redirect(int status, std::string location);
    static TestResponse reset() { return TestResponse{.action = Action::Reset}; }
    static TestResponse hang() { return TestResponse{.action = Action::Hang}; }
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class HttpTestServer {
public:
    struct Options {
        // When set, the server speaks TLS with this certificate.
        std::optional<TlsIdentity> tls;
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;  // 0 picks a free port
    };

    // Listens at once; throws std::runtime_error when it cannot.
    explicit HttpTestServer(TestHandler handler);
    HttpTestServer(TestHandler handler, Options options);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
    std::string url() const;
    // Requests read completely so far, and connections accepted so far.
    int requestCount() const;
    int connectionCount() const;
    // Stops listening and drops every connection, hanging ones included. Called by the destructor.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvalet::testing
