#include "consolelaunch/bridge.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "account/local_secret.h"
#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/log.h"
#include "consolelaunch/bridge_client.h"
#include "consolelaunch/proof.h"
#include "platform/loopback_listener.h"

namespace corvalet::consolelaunch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHeaderLimit = std::chrono::seconds(3);
constexpr auto kRequestLimit = std::chrono::seconds(5);
constexpr auto kWriteLimit = std::chrono::seconds(40);
constexpr auto kPrepareLimit = std::chrono::seconds(30);
constexpr std::size_t kMaxBody = 1024;
constexpr auto kDrainLimit = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 64 * 1024;

using Response = http::response<http::string_body>;

Response makeResponse(http::status status, std::string body, const char* contentType) {
    Response res{status, 11};
    res.set(http::field::content_type, contentType);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    // One request per connection: corvalet-term asks once, and nothing idles on the port.
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

Response textResponse(http::status status, const std::string& text) {
    return makeResponse(status, text + "\n", "text/plain; charset=utf-8");
}

// The tool of a body that is exactly one JSON object with the single key "tool"; empty otherwise.
std::string toolOfBody(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || j.size() != 1 || !j.contains("tool") || !j["tool"].is_string()) return {};
    std::string tool = j["tool"].get<std::string>();
    return tool == "claude-code" || tool == "codex" ? tool : std::string();
}

}  // namespace

// The io_context, its thread and the open connections. Shared with the connections and the
// prepare threads, so that a prepare call still running after Close finds everything alive.
struct Bridge::Server : std::enable_shared_from_this<Bridge::Server> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::string token;
    Prepare prepare;
    Status status;  // empty: no "/status"
    base::Context lifetime = base::Context::withCancel(base::Context::background());
    std::set<std::shared_ptr<struct Connection>> open;  // touched only on the io thread
    // A prepare thread hands its answer to the io thread only while the bridge is open. Close
    // sets `closed` under the same lock before the io thread winds down, so that no answer is
    // ever queued on an io_context that no longer runs: such a handler would hold its connection,
    // and through it the server and the io_context itself, for ever.
    // Close also waits for the answer threads still running: they call the client's prepare and
    // status functions, whose objects the client tears down once Close has returned.
    std::mutex answerMu;
    std::condition_variable answersDone;
    bool closed = false;  // guarded by answerMu
    int answering = 0;    // answer threads running; guarded by answerMu

    void accept();
    void shutdownNow();
};

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<Bridge::Server> s, tcp::socket sock) : server(std::move(s)), stream(std::move(sock)) {}

    std::shared_ptr<Bridge::Server> server;
    beast::tcp_stream stream;
    std::string nonce;  // of a request whose proof was checked; its answer carries a proof too
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool answered = false;
    char probe = 0;
    std::array<char, 4096> sink{};
    std::size_t drained = 0;

    void run() {
        parser.header_limit(8 * 1024);
        // The body limit is applied once the headers passed the checks, so that a large body of
        // an unauthorised request still gets its 401.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_after(kHeaderLimit);
        http::async_read_header(stream, buffer, parser,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return finish();
        const auto& req = parser.get();
        std::string_view target = req.target();
        bool known = target == kPrepareRoute || (target == kStatusRoute && server->status);
        if (req.method() != http::verb::post || !known) {
            return respond(textResponse(http::status::not_found, "404 page not found"));
        }
        // A web page in a browser always sends an Origin; the bridge serves programs only.
        if (req.find(http::field::origin) != req.end()) {
            return respond(textResponse(http::status::unauthorized, "unauthorized"));
        }
        // The caller proves that it knows the token without sending it (see proof.h).
        auto proof = parseAuthorization(req[http::field::authorization]);
        if (!proof || !sameMac(proof->mac, requestMac(server->token, proof->nonce))) {
            return respond(textResponse(http::status::unauthorized, "unauthorized"));
        }
        nonce = proof->nonce;
        if (auto length = parser.content_length(); length && *length > kMaxBody) {
            return respond(textResponse(http::status::bad_request, "invalid tool request"));
        }
        parser.body_limit(kMaxBody);
        stream.expires_at(started + kRequestLimit);
        http::async_read(stream, buffer, parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(beast::error_code ec) {
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
            return respond(textResponse(http::status::bad_request, "invalid tool request"));
        }
        if (ec) return finish();
        if (parser.get().body().size() > kMaxBody) {
            return respond(textResponse(http::status::bad_request, "invalid tool request"));
        }
        if (std::string_view(parser.get().target()) == kStatusRoute) {
            // The status asks nothing: a body is a request of some other kind.
            if (!parser.get().body().empty())
                return respond(textResponse(http::status::bad_request, "invalid status request"));
            return answerOnThread([server = server](const base::Context&) {
                return makeResponse(http::status::ok, server->status() + "\n", "application/json");
            });
        }
        std::string tool = toolOfBody(parser.get().body());
        if (tool.empty()) return respond(textResponse(http::status::bad_request, "invalid tool request"));
        answerOnThread([server = server, tool](const base::Context& ctx) {
            auto result = server->prepare(ctx, tool);
            return result ? makeResponse(http::status::ok, encodeConfig(*result) + "\n", "application/json")
                          : textResponse(http::status::conflict, result.error().text());
        });
    }

    // The prepare call may wait on the network for up to 30 seconds: answers are made on a
    // thread of their own, which ends early when the client goes away or the bridge closes.
    void answerOnThread(std::function<Response(const base::Context&)> make) {
        stream.expires_never();
        base::Context ctx = base::Context::withTimeout(server->lifetime, kPrepareLimit);
        {
            std::lock_guard lock(server->answerMu);
            if (server->closed) return finish();
            ++server->answering;
        }
        watchDisconnect(ctx);
        try {
            std::thread([self = shared_from_this(), ctx, make = std::move(make)] {
                Response res = make(ctx);
                std::lock_guard lock(self->server->answerMu);
                --self->server->answering;
                self->server->answersDone.notify_all();
                if (self->server->closed) return;
                asio::post(self->stream.get_executor(),
                           [self, res = std::move(res)]() mutable { self->respond(std::move(res)); });
            }).detach();
        } catch (const std::system_error& e) {
            {
                std::lock_guard lock(server->answerMu);
                --server->answering;
                server->answersDone.notify_all();
            }
            base::logf("终端桥接无法开始应答：%s", {e.what()});
            respond(textResponse(http::status::service_unavailable, "busy"));
        }
    }

    // A read on the idle connection ends only when the client closes it (or sends more, which
    // it has no reason to do); either way the pending prepare call is of no more use.
    void watchDisconnect(const base::Context& ctx) {
        stream.async_read_some(asio::buffer(&probe, 1),
                               [self = shared_from_this(), ctx](beast::error_code ec, std::size_t) {
                                   if (!self->answered && ec != asio::error::operation_aborted) ctx.cancel();
                               });
    }

    void respond(Response res) {
        if (answered) return;
        answered = true;
        // Every answer to a proven request proves in turn that it comes from this bridge.
        if (!nonce.empty()) {
            res.set(kAnswerProofHeader,
                    answerMac(server->token, nonce, static_cast<int>(res.result_int()), res.body()));
        }
        // Ends the disconnect watch, the only operation that can be pending here.
        beast::error_code ignored;
        stream.socket().cancel(ignored);
        auto owned = std::make_shared<Response>(std::move(res));
        stream.expires_after(kWriteLimit);
        http::async_write(stream, *owned, [self = shared_from_this(), owned](beast::error_code ec, std::size_t) {
            if (ec) return self->finish();
            self->drain();
        });
    }

    // After an early answer the client may still be sending its body; closing with unread data
    // would reset the connection and could destroy the answer before the client reads it. So the
    // sending side is closed first and what still arrives is read and dropped, briefly.
    void drain() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(kDrainLimit);
        drainMore();
    }

    void drainMore() {
        stream.async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->drained += n;
            if (ec || self->drained > kDrainBytes) return self->finish();
            self->drainMore();
        });
    }

    void finish() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.socket().close(ec);
        server->open.erase(shared_from_this());
    }
};

void Bridge::Server::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            return self->accept();
        }
        auto conn = std::make_shared<Connection>(self, std::move(socket));
        self->open.insert(conn);
        conn->run();
        self->accept();
    });
}

void Bridge::Server::shutdownNow() {
    lifetime.cancel();
    beast::error_code ec;
    acceptor.close(ec);
    for (const auto& conn : open) conn->stream.socket().close(ec);
    open.clear();
    // No io.stop(): the run ends by itself once the aborted operations have completed, so that
    // their handlers release the connections.
}

base::Result<std::unique_ptr<Bridge>> Start(const std::filesystem::path& dataDir, Prepare prepare, Status status) {
    auto server = std::make_shared<Bridge::Server>();
    server->prepare = std::move(prepare);
    server->status = std::move(status);
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    server->acceptor.open(endpoint.protocol(), ec);
    if (ec) return base::fail(base::errorf("listen: %s", {ec.message()}));
    if (auto claim = platform::claimAddressExclusively(static_cast<std::intptr_t>(server->acceptor.native_handle()))) {
        return base::fail(base::errorf("listen: %s", {claim.message()}));
    }
    server->acceptor.bind(endpoint, ec);
    if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(base::errorf("listen: %s", {ec.message()}));

    std::unique_ptr<Bridge> bridge(new Bridge());
    server->token = base::hexEncode(base::randomBytes(32));
    bridge->url_ = "http://127.0.0.1:" + std::to_string(server->acceptor.local_endpoint().port());
    bridge->file_ = dataDir / kDiscoveryFile;
    // The listener closes with the server object on every early return below.
    bridge->written_ =
        CV_TRY(account::SealLocalSecret(encodeDiscovery({bridge->url_, server->token}), account::kEndpointFilePurpose));
    base::AtomicWriteOptions options;
    options.tempPrefix = "cli-endpoint-";
    CV_TRY_STATUS(base::writeFileAtomic(bridge->file_, bridge->written_, options));

    server->accept();
    server->thread = std::thread([server] { server->io.run(); });
    bridge->server_ = std::move(server);
    return bridge;
}

Bridge::~Bridge() { Close(); }

void Bridge::Close() {
    if (closed_) return;
    closed_ = true;
    if (server_) {
        {
            std::lock_guard lock(server_->answerMu);
            server_->closed = true;
        }
        // Running prepare calls end early; their answers are no longer sent.
        server_->lifetime.cancel();
        asio::post(server_->io, [s = server_] { s->shutdownNow(); });
        if (server_->thread.joinable()) server_->thread.join();
        {
            std::unique_lock lock(server_->answerMu);
            server_->answersDone.wait(lock, [&] { return server_->answering == 0; });
        }
        server_.reset();
    }
    // A discovery file written meanwhile by another client instance is that instance's.
    auto current = base::readFileIfExists(file_);
    if (current && *current && **current == written_) {
        std::error_code rm;
        std::filesystem::remove(file_, rm);
    }
}

}  // namespace corvalet::consolelaunch
