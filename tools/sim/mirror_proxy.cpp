/*
 * Runs a CONNECT proxy on loopback, with all its network work done as coroutines on one background
 * thread. The constructor binds the port, queues acceptLoop and starts the thread; each accepted
 * socket then gets its own session, which does the TLS handshake if a context exists and hands the
 * stream to serve. serve checks credentials, method and route in that order, logs the outcome, and
 * either refuses or joins client and upstream with two pumps. The ticket table and request log
 * belong to SimState, so they are touched only under sim.mu, which is never held across a
 * co_await.
 */
#include "mirror_proxy.h"

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "mirror_api.h"
#include "toolinstall/url.h"

namespace corvalet::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Caps the buffer serve reads the request head into. A head that reaches it without a blank line
// makes the read throw, and session then drops the connection without an answer.
constexpr std::size_t kHeadLimit = 16384;

// Each round starts from the line break before a header, so the request line is skipped. Names
// compare without regard to case and the first match wins. A missing header and an empty one both
// give an empty string.
std::string headerValue(const std::string& head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end - start);
        auto colon = line.find(':');
        if (colon != std::string::npos && toolinstall::toLower(line.substr(0, colon)) == toolinstall::toLower(name)) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        pos = end;
    }
    return {};
}

// "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::uint16_t>> splitAuthority(const std::string& authority) {
    // The last colon separates the port, because a v6 address has colons of its own: "[::1]:443"
    // gives host "::1" and port 443.
    auto colon = authority.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = authority.substr(0, colon);
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    std::uint16_t port = 0;
    std::string_view digits = std::string_view(authority).substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The target must be fully numeric and fit 16 bits: "443x" leaves characters unread, "65536"
    // is out of range, and an empty port has nothing to parse.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
    return std::pair{toolinstall::toLower(host), port};
}

// Whatever is passed as extra must be complete header lines, each with its own line break, since
// it is placed straight before Content-Length.
std::string answer(int status, const std::string& reason, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Copies one direction until a read or write throws, which includes a normal end of stream.
// Closing both sockets then makes the opposite pump's pending operation fail, so the two end
// together. The shared pointers keep both streams alive until the later one is done.
template <typename From, typename To>
asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    char buffer[16384];
    try {
        for (;;) {
            std::size_t n = co_await from->async_read_some(asio::buffer(buffer), use_awaitable);
            co_await asio::async_write(*to, asio::buffer(buffer, n), use_awaitable);
        }
    } catch (const std::exception&) {
        // One side ended: the tunnel ends with it.
    }
    boost::system::error_code ec;
    // lowest_layer() reaches the TCP socket under a TLS stream as well. Both pumps of a tunnel
    // come through here, so the non-throwing form of close is used.
    from->lowest_layer().close(ec);
    to->lowest_layer().close(ec);
}

}  // namespace

struct MirrorProxy::Impl {
    SimState& sim;
    // Called on the proxy's thread without sim.mu held.
    Route route;
    // Held by pointer so that stop() can destroy it, and with it the suspended coroutines and
    // their sockets, at a chosen moment.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    // Null means plain HTTP; session and url() both go by this.
    std::unique_ptr<asio::ssl::context> ssl;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::thread thread;
    std::mutex stopMu;
    bool stopped = false;

    Impl(SimState& s, Route r) : sim(s), route(std::move(r)) {}

    // Takes sim.mu itself, so the caller must not hold it. The two empty fields are range and
    // ifRange.
    void record(const std::string& target, int status) {
        std::lock_guard lock(sim.mu);
        sim.mirror.recordLocked({"proxy", "CONNECT", target, "", "", status});
    }

    bool authorized(const std::string& head) {
        std::string value = headerValue(head, "Proxy-Authorization");
        if (!value.starts_with("Basic ")) return false;
        auto decoded = base::base64Decode(value.substr(6));
        if (!decoded) return false;
        // Splits at the first colon, so a password may contain more of them: "u:a:b" is user "u"
        // with password "a:b".
        auto colon = decoded->find(':');
        if (colon == std::string::npos) return false;
        std::lock_guard lock(sim.mu);
        return validTicketLocked(sim, decoded->substr(0, colon), decoded->substr(colon + 1)) != nullptr;
    }

    template <typename Stream>
    asio::awaitable<void> serve(std::shared_ptr<Stream> client) {
        std::string head;
        // n counts up to and including the blank line, but the read may have fetched more, such as
        // the start of the client's TLS handshake. Those bytes are split off here because the
        // upstream still has to get them.
        std::size_t n =
            co_await asio::async_read_until(*client, asio::dynamic_buffer(head, kHeadLimit), "\r\n\r\n", use_awaitable);
        std::string early = head.substr(n);  // bytes the client sent after the request head
        head.resize(n);
        std::string requestLine = head.substr(0, head.find("\r\n"));
        auto sp1 = requestLine.find(' ');
        auto sp2 = requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        std::string method = requestLine.substr(0, sp1);
        // For "CONNECT a.test:443 HTTP/1.1" the spaces are at 7 and 18, which leaves the 10
        // characters of the target. Without a second space the target is the rest of the line.
        std::string target = sp1 == std::string::npos ? "" : requestLine.substr(sp1 + 1, sp2 - sp1 - 1);

        std::string refusal;
        std::optional<std::uint16_t> port;
        int status = 200;
        // The first failed check decides the answer: a GET without credentials gets 407, not 405.
        if (!authorized(head)) {
            status = 407;
            refusal =
                answer(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"corvalet-mirror\"\r\n");
        } else if (method != "CONNECT") {
            status = 405;
            refusal = answer(405, "Method Not Allowed", "Allow: CONNECT\r\n");
        } else if (auto authority = splitAuthority(target);
                   !authority || !(port = route(authority->first, authority->second))) {
            // Reached both for a target that does not parse and for a host the route turns down.
            // Past this chain an empty refusal means that port is set.
            status = 403;
            refusal = answer(403, "Forbidden");
        }
        // Logged before anything is sent, so the entry exists by the time the client sees an
        // answer. The status is the result of the checks above, not of the connect below.
        record(target, status);
        if (!refusal.empty()) {
            co_await asio::async_write(*client, asio::buffer(refusal), use_awaitable);
            co_return;
        }
        auto upstream = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
        boost::system::error_code ec;
        // The error goes to ec instead of being thrown, so the client can still be told 502.
        co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port),
                                         asio::redirect_error(use_awaitable, ec));
        if (ec) {
            std::string failed = answer(502, "Bad Gateway");
            co_await asio::async_write(*client, asio::buffer(failed), use_awaitable);
            co_return;
        }
        std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(*client, asio::buffer(established), use_awaitable);
        // Must go out before the pump starts, or later client bytes could overtake these.
        if (!early.empty()) co_await asio::async_write(*upstream, asio::buffer(early), use_awaitable);
        // One direction runs detached while this coroutine carries the other. Both stay on the
        // single io thread, so reading and writing the same TLS stream at once needs no strand.
        asio::co_spawn(co_await asio::this_coro::executor, pump(client, upstream), asio::detached);
        co_await pump(upstream, client);
    }

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            if (ssl) {
                auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *ssl);
                co_await stream->async_handshake(asio::ssl::stream_base::server, use_awaitable);
                co_await serve(stream);
            } else {
                co_await serve(std::make_shared<tcp::socket>(std::move(socket)));
            }
        } catch (const std::exception&) {
            // The client went away or refused the certificate.
        }
    }

    // Has no exit condition of its own: stop() ends it by stopping io and destroying the suspended
    // coroutine.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            tcp::socket socket = co_await acceptor->async_accept(use_awaitable);
            asio::co_spawn(*io, session(std::move(socket)), asio::detached);
        }
    }
};

MirrorProxy::MirrorProxy(SimState& sim, std::optional<testing::TlsIdentity> tls, Route route)
    : impl_(std::make_unique<Impl>(sim, std::move(route))) {
    if (tls) {
        impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain(asio::buffer(tls->certificatePem));
        impl_->ssl->use_private_key(asio::buffer(tls->privateKeyPem), asio::ssl::context::pem);
    }
    try {
        // Port 0 lets the system pick a free one. The socket listens from here on, so clients can
        // already connect before the thread runs.
        impl_->acceptor =
            std::make_unique<tcp::acceptor>(*impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("proxy cannot listen: ") + e.what());
    }
    impl_->port = impl_->acceptor->local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when it finds no work.
    asio::co_spawn(*impl_->io, impl_->acceptLoop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

MirrorProxy::~MirrorProxy() { stop(); }

// The order matters: the thread must be joined before anything it uses is destroyed, and the
// acceptor must go before the io_context it refers to. The lock is held throughout, so a second
// caller waits until shutdown is complete and then returns. Must not be called from the route
// callback, where the thread would join itself.
void MirrorProxy::stop() {
    std::lock_guard lock(impl_->stopMu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->acceptor.reset();
    impl_->io.reset();
}

// Uses only ssl and port, which stop() leaves in place.
std::string MirrorProxy::url() const {
    return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

}  // namespace corvalet::sim
