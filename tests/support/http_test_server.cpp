/*
 * Answers HTTP requests from one background thread that runs a Boost.Asio context. The constructor
 * binds the port, queues the accept coroutine and starts the thread. Each connection then gets its
 * own session, which does the TLS handshake if configured and loops in serve: read a request, ask
 * the handler, wait out the delay, then write the answer or act out the fault. Handlers and
 * sessions share the thread, so a blocking handler holds up every connection, while a delay or
 * hang suspends just one.
 */
#include "support/http_test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#ifndef CORVALET_TEST_SERVER_NO_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvalet::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Takes unsigned char because std::tolower is undefined for negative values, which a plain char
// can hold. Strings of different lengths compare unequal.
bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string reasonPhrase(int status) {
    auto text = http::obsolete_reason(static_cast<http::status>(status));
    return std::string(text.data(), text.size());
}

// Status 200 with body "hi" and no headers gives the status line, "Content-Length: 2", an empty
// line and "hi". A Content-Length among the handler's own headers wins over both declaredLength
// and the body's size.
std::string serialize(const TestResponse& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : r.headers) {
        if (equalFold(name, "Content-Length")) hasLength = true;
        out += name + ": " + value + "\r\n";
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(r.declaredLength.value_or(r.body.size())) + "\r\n";
    out += "\r\n";
    if (!r.headersOnly) out += r.body;
    return out;
}

}  // namespace

std::string TestRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) return value;
    }
    return {};
}

TestResponse TestResponse::json(int status, std::string body) {
    return TestResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

TestResponse TestResponse::text(int status, std::string body, std::string contentType) {
    return TestResponse{
        .status = status, .headers = {{"Content-Type", std::move(contentType)}}, .body = std::move(body)};
}

TestResponse TestResponse::redirect(int status, std::string location) {
    return TestResponse{.status = status, .headers = {{"Location", std::move(location)}}};
}

struct HttpTestServer::Impl {
    TestHandler handler;
    Options options;
    // Held by pointer so that stop() can destroy it while the port and the counters stay readable.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
#ifndef CORVALET_TEST_SERVER_NO_TLS
    // Null for plain HTTP. TLS streams refer to it, so it must outlive the sessions; stop() ends
    // those first.
    std::unique_ptr<asio::ssl::context> ssl;
#endif
    bool tls = false;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<int> requests{0};
    std::atomic<int> connections{0};
    // Guards stopped, so an explicit stop() followed by the destructor tears down once.
    std::mutex stopMu;
    bool stopped = false;

    asio::awaitable<void> acceptLoop();
    // Without TLS both arguments are the same socket. With TLS, stream wraps socket, and the
    // faults act on the raw socket beneath.
    template <typename Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& socket);
    asio::awaitable<void> session(tcp::socket socket);
    TestResponse handle(const TestRequest& request);
};

// An exception from the handler becomes a 500 with its message, so the client sees the reason.
TestResponse HttpTestServer::Impl::handle(const TestRequest& request) {
    try {
        return handler(request);
    } catch (const std::exception& e) {
        return TestResponse::text(500, std::string("handler failed: ") + e.what());
    }
}

asio::awaitable<void> HttpTestServer::Impl::acceptLoop() {
    for (;;) {
        tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
        ++connections;
        asio::co_spawn(*io, session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> HttpTestServer::Impl::session(tcp::socket socket) {
    try {
#ifndef CORVALET_TEST_SERVER_NO_TLS
        if (ssl) {
            asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            co_await serve(stream, socket);
            co_return;
        }
#endif
        co_await serve(socket, socket);
    } catch (const std::exception&) {
        // The peer went away or refused our certificate: nothing to do but drop the connection.
    }
}

template <typename Stream>
asio::awaitable<void> HttpTestServer::Impl::serve(Stream& stream, tcp::socket& socket) {
    // Kept across requests because a read may already take in the start of the next one. The
    // parser is new each round, since it handles a single message.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // 64 MiB; Beast's default limit for requests, 1 MB, would make larger uploads fail.
        parser.body_limit(64 * 1024 * 1024);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        auto& msg = parser.get();
        // Counted before the handler runs, so requests met with a reset or hang count too.
        ++requests;

        TestRequest request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        // "/a?b=1" gives path "/a" and query "b=1". Without "?", q is npos and the path is the
        // whole target.
        auto q = request.target.find('?');
        request.path = request.target.substr(0, q);
        if (q != std::string::npos) request.query = request.target.substr(q + 1);
        for (const auto& field : msg) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(msg.body());
        bool keepAlive = msg.keep_alive();

        TestResponse response = handle(request);
        if (response.delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(response.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        switch (response.action) {
            case TestResponse::Action::Reset: {
                boost::system::error_code ec;
                // Linger with a zero timeout makes close send a reset instead of an orderly end.
                // The error code keeps an already broken socket from throwing.
                socket.set_option(asio::socket_base::linger(true, 0), ec);
                socket.close(ec);
                co_return;
            }
            case TestResponse::Action::Close: {
                boost::system::error_code ec;
                socket.shutdown(tcp::socket::shutdown_both, ec);
                socket.close(ec);
                co_return;
            }
            case TestResponse::Action::Hang: {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(asio::use_awaitable);
                co_return;
            }
            case TestResponse::Action::Respond:
                break;
        }
        std::string bytes = serialize(response);
        co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
        // serialize has already announced the length. Clearing it keeps a HEAD answer with 100
        // announced and no body out of the two short-body branches below.
        if (response.headersOnly) response.declaredLength.reset();
        // With 100 announced and a body of 40 bytes, the client gets the 40 and then an early end
        // of stream.
        if (response.declaredLength && *response.declaredLength > response.body.size() && response.closeWhenShort) {
            // End the data early but gracefully, so the client still receives every byte sent
            // (a reset could drop them), then wait for it to hang up.
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            char sink[512];
            for (;;)
                co_await socket.async_read_some(asio::buffer(sink),
                                                asio::use_awaitable);  // ends by throwing at the hang-up
        }
        if (response.declaredLength && *response.declaredLength > response.body.size()) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_at(asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::use_awaitable);
            co_return;
        }
        if (!keepAlive) {
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

HttpTestServer::HttpTestServer(TestHandler handler) : HttpTestServer(std::move(handler), Options{}) {}

HttpTestServer::HttpTestServer(TestHandler handler, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        impl_->tls = true;
#ifdef CORVALET_TEST_SERVER_NO_TLS
        throw std::runtime_error("test server built without TLS");
#else
        impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        const auto& id = *impl_->options.tls;
        impl_->ssl->use_certificate_chain(asio::buffer(id.certificatePem));
        impl_->ssl->use_private_key(asio::buffer(id.privateKeyPem), asio::ssl::context::pem);
#endif
    }
    try {
        tcp::endpoint endpoint(asio::ip::make_address(impl_->options.host), impl_->options.port);
        // Binds and listens here, so clients can connect even before the thread starts accepting.
        impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->io, endpoint);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("test server cannot listen: ") + e.what());
    }
    // Port 0 lets the system choose, so the real number is read back. It is stored because stop()
    // destroys the acceptor.
    impl_->port = impl_->acceptor->local_endpoint().port();
    // Must be queued before the thread starts, because run() returns at once when the context has
    // no work.
    asio::co_spawn(*impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

// The join comes before the teardown, so no coroutine is running when its objects go. The acceptor
// goes before the context it refers to. Call this from outside the handler, since the server
// thread cannot join itself.
void HttpTestServer::stop() {
    std::lock_guard lock(impl_->stopMu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->acceptor.reset();
    // Destroying the context destroys the suspended sessions and with them their sockets.
    impl_->io.reset();
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url() const {
    std::string host =
        impl_->options.host.find(':') != std::string::npos ? "[" + impl_->options.host + "]" : impl_->options.host;
    return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

int HttpTestServer::requestCount() const { return impl_->requests.load(); }
int HttpTestServer::connectionCount() const { return impl_->connections.load(); }

}  // namespace corvalet::testing
