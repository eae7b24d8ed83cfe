/*
 * Serves the bound methods, the event stream, the window size and the page's assets over HTTP on a
 * loopback socket. The owner calls listen(), then start(); one thread accepts, and each connection
 * gets its own thread, which reads requests in turn and routes them by path. Calls, events and the
 * window size need the token, while assets do not. A call also holds a pass from the call gate
 * until its answer is written, and stop() closes the hub so that open event streams end.
 */
#include "server.h"

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/token_compare.h"
#include "frontend/embed/assets.h"

namespace corvalet::devhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The value of a query parameter of the target; empty when it has none.
std::string queryParam(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        // The value is returned as it stands, without percent-decoding, and the first match wins.
        // A bare name without "=" does not count: "?token&token=a" gives "a".
        if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

Response jsonResponse(const Request& req, http::status status, const nlohmann::json& body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    // Invalid UTF-8 in a method's result is replaced, since a throw here would escape the
    // connection's thread and end the process.
    res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

}  // namespace

base::Result<std::pair<std::string, unsigned short>> parseListen(std::string_view listen) {
    // The last colon splits host from port, because an IPv6 host has colons of its own:
    // "[::1]:8080" gives "[::1]" and "8080", and the brackets are then stripped because
    // make_address wants the plain "::1".
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return base::fail("--listen needs HOST:PORT");
    std::string host(listen.substr(0, colon));
    std::string_view portText = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    // The digit and length checks run before stoul, so it can neither throw nor overflow. "65536"
    // passes them and fails the range check; "0" is accepted and leaves the choice of port to the
    // system.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos ||
        (port = static_cast<unsigned>(std::stoul(std::string(portText)))) > 65535) {
        return base::fail(base::errorf("--listen: bad port %q", {portText}));
    }
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    // make_address takes only numeric addresses, so a name such as "localhost" is refused as well.
    if (ec || !address.is_loopback()) {
        return base::fail(base::errorf(
            "--listen must be a loopback address such as 127.0.0.1 or [::1], not %q: the devhost gives every bound "
            "method, full keys included, to whoever reaches it",
            {host}));
    }
    return std::pair{host, static_cast<unsigned short>(port)};
}

Server::Server(ServerOptions options, const app::BindingTable& bindings, EventHub& hub, HeadlessWindow& window,
               base::CallGate& calls)
    : options_(std::move(options)), bindings_(bindings), hub_(hub), window_(window), calls_(calls) {}

Server::~Server() { stop(); }

base::Status Server::listen() {
    beast::error_code ec;
    auto address = asio::ip::make_address(options_.host, ec);
    if (ec) return base::fail(base::errorf("devhost: bad listen address %q", {options_.host}));
    tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first error at the
    // end.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(base::errorf("devhost: listen: %s", {ec.message()}));
    // Read back from the socket because port 0 in the options becomes a real port only on binding;
    // url() is right only after this.
    port_ = acceptor_.local_endpoint().port();
    return {};
}

std::string Server::url() const {
    const bool v6 = options_.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port_);
}

void Server::start() {
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void Server::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop(). The flag
    // is set before the socket is shut down, so that the accept loop sees it when its accept fails
    // and returns.
    if (stopping_.exchange(true)) return;
    hub_.close();
    // Closing alone does not wake a thread blocked in accept(); shutting the socket down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    // Not joinable when start() was never called, for instance after a failed listen().
    if (acceptThread_.joinable()) acceptThread_.join();
}

void Server::acceptLoop() {
    while (!stopping_) {
        tcp::socket socket(io_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) {
            if (stopping_) return;
            continue;
        }
        // One thread per connection: calls may block for as long as the method takes, and the
        // event stream holds its connection open.
        std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
}

void Server::serve(tcp::socket socket) {
    // Kept across requests, because one read may already take in bytes of the next request on the
    // same connection. The parser, in contrast, serves a single message and is made anew each
    // time.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(16 * 1024 * 1024);
        http::read(socket, buffer, parser, ec);
        // Covers a client that hung up as well as a malformed request or a body over the 16 MiB
        // limit; the connection ends without an answer.
        if (ec) return;
        Request req = parser.release();
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (path == "/events" && authorised(req)) {
            // The event stream keeps the connection to the end.
            streamEvents(socket, req);
            return;
        }
        // The reply lives to the end of this turn of the loop, so a call's pass is released only
        // after the write.
        Answer reply = answer(req, path);
        http::write(socket, reply.response, ec);
        if (ec || !reply.response.keep_alive()) return;
    }
}

bool Server::authorised(const Request& req) const {
    std::string header(req[http::field::authorization]);
    std::string given;
    if (header.starts_with("Bearer ")) given = header.substr(7);
    // A browser's EventSource cannot set headers, so the token may also come in the query. A
    // Bearer header with a value takes precedence, and an empty token is refused before any
    // comparison.
    if (given.empty()) given = queryParam(std::string(req.target()), "token");
    return !given.empty() && base::sameToken(given, options_.token);
}

Server::Answer Server::answer(const Request& req, const std::string& path) {
    if (path.starts_with("/call/")) return answerCall(req, path.substr(6));
    // An authorised request for the event stream never comes here.
    if (path == "/events") return {jsonResponse(req, http::status::unauthorized, {{"error", "unauthorized"}})};
    if (path == "/devhost/window-size") return {answerWindowSize(req)};
    if (req.method() == http::verb::get || req.method() == http::verb::head) return {answerAsset(req, path)};
    return {jsonResponse(req, http::status::not_found, {{"error", "not found"}})};
}

// Checks run from cheap to costly and the first failure decides: 405, 401, 404 for an unknown
// method, 400 for bad JSON, 503 once the gate is closed. The token comes before the name lookup,
// so a caller without it cannot tell which methods exist.
Server::Answer Server::answerCall(const Request& req, const std::string& method) {
    if (req.method() != http::verb::post)
        return {jsonResponse(req, http::status::method_not_allowed, {{"error", "POST only"}})};
    if (!authorised(req)) return {jsonResponse(req, http::status::unauthorized, {{"error", "unauthorized"}})};
    if (!bindings_.has(method)) return {jsonResponse(req, http::status::not_found, {{"error", "unknown method"}})};
    // An empty body counts as no arguments. Parsing with exceptions off yields a discarded value
    // for bad JSON, tested next.
    auto args = nlohmann::json::parse(req.body().empty() ? std::string("[]") : req.body(), nullptr, false);
    if (args.is_discarded()) return {jsonResponse(req, http::status::bad_request, {{"error", "body is not JSON"}})};
    // The pass is held until the answer is written: the end of the program waits for both.
    auto pass = calls_.enter();
    if (!pass) {
        // The application is ending: calls in flight finish, new ones are refused.
        return {jsonResponse(req, http::status::service_unavailable, {{"error", "shutting down"}})};
    }
    auto outcome = bindings_.call(method, args);
    // Only BadArguments turns into 400; any other outcome is sent as 200, and the JSON body has to
    // tell what happened.
    auto status = outcome.kind == app::CallOutcome::Kind::BadArguments ? http::status::bad_request : http::status::ok;
    return {jsonResponse(req, status, outcome.toJson()), std::move(pass)};
}

void Server::streamEvents(tcp::socket& socket, const Request& req) {
    beast::error_code ec;
    http::response<http::empty_body> head{http::status::ok, req.version()};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-store");
    head.set(http::field::connection, "keep-alive");
    // Only the header is sent, with no content length, so the body is whatever follows until the
    // connection closes.
    http::response_serializer<http::empty_body> sr{head};
    http::write_header(socket, sr, ec);
    if (ec) return;
    // Subscribed before the opening comment is written, so an event published once the client sees
    // the stream open is already queued for it.
    auto sub = hub_.subscribe();
    // A comment first so that the client sees the stream open at once.
    asio::write(socket, asio::buffer(std::string(": open\n\n")), ec);
    while (!ec && !sub->closed()) {
        // After 15 quiet seconds a ping comment goes out instead of a frame. This loop never reads
        // from the socket, so a failing write is how it learns that the client has left.
        auto frame = sub->next(std::chrono::seconds(15));
        std::string out = frame ? *frame : std::string(": ping\n\n");
        asio::write(socket, asio::buffer(out), ec);
    }
    hub_.unsubscribe(sub);
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

Response Server::answerWindowSize(const Request& req) {
    if (!authorised(req)) return jsonResponse(req, http::status::unauthorized, {{"error", "unauthorized"}});
    if (req.method() == http::verb::post) {
        auto body = nlohmann::json::parse(req.body(), nullptr, false);
        // A discarded parse is not an object, so bad JSON stops here too. Both values must be
        // integers: 1280.5 is refused.
        if (!body.is_object() || !body.contains("width") || !body.contains("height") ||
            !body["width"].is_number_integer() || !body["height"].is_number_integer()) {
            return jsonResponse(req, http::status::bad_request, {{"error", "width and height"}});
        }
        window_.setSize({body["width"].get<int>(), body["height"].get<int>()});
    }
    // A POST gets the size read back from the window; other methods just read it.
    auto size = window_.size();
    return jsonResponse(req, http::status::ok, {{"width", size.width}, {"height", size.height}});
}

Response Server::answerAsset(const Request& req, const std::string& path) {
    // No token is asked for, so the page can load before it presents one to the other paths.
    const auto* asset = frontend::findAsset(path);
    if (!asset) {
        Response res{http::status::not_found, req.version()};
        res.set(http::field::content_type, "text/plain");
        res.body() = "not found";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        return res;
    }
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, std::string(asset->mimeType));
    res.set(http::field::cache_control, "no-store");
    // Copied by length, so binary assets with zero bytes stay whole.
    res.body().assign(asset->bytes.data(), asset->bytes.size());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

}  // namespace corvalet::devhost
