#include "toolinstall/relay.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>  // Boost 1.74 asio uses std::exchange without including it
#include <variant>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "toolinstall/content_range.h"
#include "toolinstall/exclusive_address.h"
#include "toolinstall/script.h"
#include "toolinstall/upstream_call.h"
#include "toolinstall/url.h"

namespace corvalet::toolinstall {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kRedirectRefused = "下载加速返回了不支持的重定向";
constexpr std::size_t kPiece = 65536;
constexpr std::size_t kPassThroughLimit = 65536;
// A script's GET or HEAD has no use for a body; a larger one ends the connection.
constexpr std::size_t kRequestBodyLimit = 65536;

RelayTuning RelayTuning::withDefaults() const {
    RelayTuning t = *this;
    if (t.Stall <= Duration::zero()) t.Stall = 30s;
    if (t.ProgressEvery <= Duration::zero()) t.ProgressEvery = 5s;
    if (t.MaxResumes <= 0) t.MaxResumes = 12;
    if (t.SmallLimit <= 0) t.SmallLimit = 2097152;
    if (t.Attempts <= 0) t.Attempts = 3;
    if (t.RequestRead <= Duration::zero()) t.RequestRead = 30s;
    if (t.MaxConnections <= 0) t.MaxConnections = 16;
    if (!t.Backoff) {
        t.Backoff = [](int n) -> Duration {
            int exp = std::min(std::max(n - 1, 0), 4);
            return std::min<Duration>(std::chrono::seconds(1) * (1 << exp), 10s);
        };
    }
    return t;
}

std::string mbText(long long bytes, bool decimals) {
    if (decimals) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
        return buf;
    }
    return std::to_string(bytes / 1048576);
}

namespace {

// Why a resume did not work; fatal when no later resume can succeed.
struct ResumeError {
    std::string msg;
    bool fatal = false;
};

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string statusText(int status) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

}  // namespace

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
    std::string prefix;
    std::string upstream;
    std::shared_ptr<platform::HttpClient> client;
    RelayTuning tune;
    Note note;
    Scrub scrub;
    base::Context token = base::Context::background();

    asio::io_context io;  // the listener's; run only by the accept thread
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::string secret;  // "/" and random hex: the first path element of every request served
    std::thread acceptThread;

    // One script connection with an I/O context of its own, so that its thread can wait for
    // a request with a time limit while the other connections go on.
    struct Connection {
        asio::io_context io;
        tcp::socket sock{io};
        bool waiting = false;  // waits for a request to begin, so it may be cut to make room (mu)
        bool evicted = false;  // was cut to make room for a newer connection (mu)
    };

    std::mutex mu;  // guards closed, inflight, open and the connections' flags
    // Notified when a request or a connection ends, when a connection begins to wait for a
    // request, and when the relay closes.
    std::condition_variable idle;
    bool closed = false;
    int inflight = 0;  // requests being served
    // Connections whose threads run, oldest first. Their sockets are shut down by others (to
    // close the relay or make room) but closed only by their own thread once out of here, so
    // nobody shuts down a descriptor that meanwhile belongs to something else.
    std::vector<Connection*> open;

    // ---- writing to the install script --------------------------------------------------
    struct Client {
        tcp::socket& sock;
        bool ok = true;
        bool write(std::string_view bytes) {
            if (!ok) return false;
            beast::error_code ec;
            asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
            if (ec) ok = false;
            return ok;
        }
    };

    static std::string headerBlock(int status, const platform::HttpHeaders& headers) {
        std::string out = "HTTP/1.1 " + statusText(status) + "\r\n";
        for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
        return out + "\r\n";
    }

    static bool answerText(Client& c, int status, const std::string& text, platform::HttpHeaders extra = {}) {
        std::string body = text + "\n";
        extra.emplace_back("Content-Type", "text/plain; charset=utf-8");
        extra.emplace_back("Content-Length", std::to_string(body.size()));
        return c.write(headerBlock(status, extra) + body);
    }

    // ---- the mirror side ----------------------------------------------------------------
    std::unique_ptr<UpstreamCall> send(const base::Context& working, const std::string& method, const std::string& url,
                                       platform::HttpHeaders extra) {
        platform::HttpRequest req;
        req.method = method;
        req.url = url;
        req.headers = {{"User-Agent", kInstallerUserAgent}, {"Accept-Encoding", "identity"}};
        for (auto& h : extra) req.headers.push_back(std::move(h));
        req.timeout = std::chrono::hours(24 * 365);  // the stall time bounds every wait instead
        return UpstreamCall::start(working, client, std::move(req), tune.Stall);
    }

    std::string errText(const base::Context& working, UpstreamCall& call) const {
        if (call.stalled() && !working.done()) {
            return base::format("超过 %d 秒没有收到数据",
                                {std::chrono::duration_cast<std::chrono::seconds>(tune.Stall).count()});
        }
        auto f = call.failure();
        if (f.message.find("transfer closed") != std::string::npos) return "unexpected EOF";
        return scrub ? scrub(f.message) : f.message;
    }

    // A redirect from the mirror counts as a failed request: the ticket must not go elsewhere.
    static bool refusedRedirect(UpstreamCall& call) { return call.ok() && isRedirect(call.head().status); }

    bool sleep(const base::Context& working, RelayTuning::Duration d) const { return !working.waitFor(d); }

    void fail(const base::Context& working, Client& c, const std::string& method, const std::string& path,
              const std::string& reason) {
        if (working.done()) return;
        note(base::format("下载中转：%s %s 失败（%s）", {method, path, reason}), false);
        answerText(c, 502, "download mirror unavailable");
    }

    static void copyHeaders(const UpstreamCall& call, platform::HttpHeaders& out) {
        for (const char* name : {"Content-Type", "ETag", "Last-Modified", "Accept-Ranges"}) {
            std::string v = call.head().header(name);
            if (!v.empty()) out.emplace_back(name, v);
        }
        if (call.length() >= 0) out.emplace_back("Content-Length", std::to_string(call.length()));
    }

    void passThrough(Client& c, UpstreamCall& call, bool withBody) {
        std::string body;
        if (withBody) {
            while (body.size() < kPassThroughLimit) {
                if (call.read(body, kPassThroughLimit - body.size()) != UpstreamCall::Read::Data) break;
            }
        }
        platform::HttpHeaders h;
        std::string type = call.head().header("Content-Type");
        if (!type.empty()) h.emplace_back("Content-Type", type);
        h.emplace_back("Content-Length", std::to_string(withBody ? body.size() : 0));
        c.write(headerBlock(call.head().status, h) + body);
    }

    // Returns whether the answer was complete (the connection may serve another request).
    bool head(const base::Context& working, Client& c, const std::string& path, const std::string& url) {
        std::string reason;
        for (int i = 1; i <= tune.Attempts; ++i) {
            if (i > 1 && !sleep(working, tune.Backoff(i - 1))) return false;
            auto call = send(working, "HEAD", url, {});
            if (!call->ok() || refusedRedirect(*call)) {
                reason = call->ok() ? kRedirectRefused : errText(working, *call);
                continue;
            }
            int status = call->head().status;
            if ((status == 502 || status == 503 || status == 504) && i < tune.Attempts) {
                reason = "HTTP " + std::to_string(status);
                continue;
            }
            platform::HttpHeaders h;
            if (status == 200) copyHeaders(*call, h);
            std::string type = call->head().header("Content-Type");
            if (status != 200 && !type.empty()) h.emplace_back("Content-Type", type);
            if (status != 200) h.emplace_back("Content-Length", "0");
            return c.write(headerBlock(status, h));
        }
        fail(working, c, "HEAD", path, reason);
        return c.ok && !working.done();
    }

    bool get(const base::Context& working, Client& c, const std::string& path, const std::string& url) {
        std::string name = path.substr(path.rfind('/') + 1);
        std::string reason;
        for (int i = 1; i <= tune.Attempts; ++i) {
            if (i > 1 && !sleep(working, tune.Backoff(i - 1))) return false;
            auto call = send(working, "GET", url, {});
            if (!call->ok() || refusedRedirect(*call)) {
                reason = call->ok() ? kRedirectRefused : errText(working, *call);
                continue;
            }
            int status = call->head().status;
            long long total = call->length();
            if (status == 200 && total >= 0 && total <= tune.SmallLimit) {
                std::string body;
                bool tooLarge = false, broken = false;
                for (;;) {
                    auto r = call->read(body, 32768);
                    if (r == UpstreamCall::Read::End) break;
                    if (r == UpstreamCall::Read::Error) {
                        broken = true;
                        break;
                    }
                    if (static_cast<long long>(body.size()) > tune.SmallLimit) {
                        tooLarge = true;
                        break;
                    }
                }
                if (!broken && !tooLarge && static_cast<long long>(body.size()) == total) {
                    platform::HttpHeaders h;
                    copyHeaders(*call, h);
                    return c.write(headerBlock(200, h) + body);
                }
                reason = tooLarge ? "响应体超过上限" : broken ? errText(working, *call) : "unexpected EOF";
                continue;
            }
            if (status == 200) return stream(working, c, std::move(call), path, url, name);
            if ((status == 502 || status == 503 || status == 504) && i < tune.Attempts) {
                reason = "HTTP " + std::to_string(status);
                continue;
            }
            note(base::format("下载中转：GET %s 返回 HTTP %d", {path, status}), false);
            passThrough(c, *call, true);
            return c.ok;
        }
        fail(working, c, "GET", path, reason);
        return c.ok && !working.done();
    }

    std::string validatorOf(const UpstreamCall& call, bool& strong) const {
        std::string etag = call.head().header("ETag");
        if (!etag.empty() && !etag.starts_with("W/")) {
            strong = true;
            return etag;
        }
        strong = false;
        return call.head().header("Last-Modified");
    }

    std::variant<std::unique_ptr<UpstreamCall>, ResumeError> resume(const base::Context& working,
                                                                    const std::string& url, long long offset,
                                                                    long long total, const std::string& validator,
                                                                    bool strong) {
        auto call =
            send(working, "GET", url, {{"Range", "bytes=" + std::to_string(offset) + "-"}, {"If-Range", validator}});
        if (!call->ok()) return ResumeError{errText(working, *call), false};
        int status = call->head().status;
        if (status >= 500) return ResumeError{"HTTP " + std::to_string(status), false};
        if (status != 206) return ResumeError{base::format("续传请求返回了 HTTP %d，文件可能已变化", {status}), true};
        auto range = parseContentRange(call->head().header("Content-Range"));
        if (!range || range->first != offset || range->last != total - 1 || range->size != total) {
            return ResumeError{"续传响应的范围与预期不符", true};
        }
        if (call->length() >= 0 && call->length() != total - offset)
            return ResumeError{"续传响应的长度与预期不符", true};
        std::string now = strong ? call->head().header("ETag") : call->head().header("Last-Modified");
        if (!now.empty() && now != validator) return ResumeError{"续传响应的文件版本与之前不一致", true};
        if (!call->head().header("Content-Encoding").empty()) return ResumeError{"续传响应被压缩，无法对齐偏移", true};
        return call;
    }

    // Cuts the script's connection without a proper end, so it sees a broken download rather
    // than a silently shortened file.
    bool abort(UpstreamCall& call, const std::string& name, const std::string& reason) {
        call.close();
        note(base::format("下载中转：%s 无法完成（%s），已中断本次下载", {name, reason}), false);
        return false;
    }

    bool stream(const base::Context& working, Client& c, std::unique_ptr<UpstreamCall> call, const std::string& path,
                const std::string& url, const std::string& name) {
        (void)path;
        long long total = call->length();
        platform::HttpHeaders h;
        copyHeaders(*call, h);
        if (total < 0) h.emplace_back("Transfer-Encoding", "chunked");
        if (!c.write(headerBlock(200, h))) return false;
        bool strong = false;
        std::string validator = validatorOf(*call, strong);

        long long done = 0;
        long long lastDecile = 0;
        auto lastReport = std::chrono::steady_clock::now();
        int resumes = 0;
        bool decimals = total >= 0 && total < 10485760;
        std::string piece;
        for (;;) {
            // Copy until the end, the total, or an interruption.
            bool interrupted = false;
            bool endedEarly = false;
            while (total < 0 || done < total) {
                piece.clear();
                std::size_t want =
                    total < 0 ? kPiece : static_cast<std::size_t>(std::min<long long>(kPiece, total - done));
                auto r = call->read(piece, want);
                if (r == UpstreamCall::Read::End) {
                    endedEarly = total >= 0;
                    break;
                }
                if (r == UpstreamCall::Read::Error) {
                    interrupted = true;
                    break;
                }
                bool wrote = total < 0 ? c.write(chunkOf(piece)) : c.write(piece);
                if (!wrote) {
                    call->close();
                    return false;
                }
                done += static_cast<long long>(piece.size());
                if (total > 0) {
                    long long decile = done * 10 / total;
                    auto t = std::chrono::steady_clock::now();
                    if (decile > lastDecile || t - lastReport >= tune.ProgressEvery) {
                        note(base::format("正在下载 %s：%s/%s MB",
                                          {name, mbText(done, decimals), mbText(total, decimals)}),
                             true);
                        lastDecile = decile;
                        lastReport = t;
                    }
                }
            }
            if (total < 0) {
                call->close();
                if (!interrupted) return c.write("0\r\n\r\n");
                return abort(*call, name, "响应没有长度，无法续传");
            }
            if (!interrupted && !endedEarly) break;  // the whole file went through

            std::string reason = endedEarly ? "unexpected EOF" : errText(working, *call);
            call->close();
            if (working.done()) return false;
            for (;;) {
                if (validator.empty()) return abort(*call, name, "服务器没有提供校验信息，无法续传：" + reason);
                if (++resumes > tune.MaxResumes) {
                    return abort(*call, name, base::format("已续传 %d 次仍未完成：%s", {tune.MaxResumes, reason}));
                }
                note(base::format("下载中断，正在从 %s MB 处续传（第 %d 次）", {mbText(done, decimals), resumes}),
                     true);
                note("下载中转：中断原因：" + reason, false);
                if (!sleep(working, tune.Backoff(resumes))) return false;
                auto next = resume(working, url, done, total, validator, strong);
                if (auto* ok = std::get_if<std::unique_ptr<UpstreamCall>>(&next)) {
                    call = std::move(*ok);
                    break;
                }
                if (working.done()) return false;
                auto& err = std::get<ResumeError>(next);
                if (err.fatal) return abort(*call, name, err.msg);
                reason = err.msg;
            }
        }
        call->close();
        if (resumes > 0) note(base::format("下载中转：%s 下载完成（续传 %d 次）", {name, resumes}), false);
        return true;
    }

    static std::string chunkOf(std::string_view data) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return std::string(size) + std::string(data) + "\r\n";
    }

    // ---- serving ------------------------------------------------------------------------
    bool validPath(const std::string& path) const {
        auto decoded = pathUnescape(path);
        if (!decoded) return false;
        for (const std::string* p : std::initializer_list<const std::string*>{&path, &*decoded}) {
            if (!p->starts_with(prefix) || *p == prefix || p->find("..") != std::string::npos ||
                p->find("//") != std::string::npos || p->find('\\') != std::string::npos ||
                p->find('\0') != std::string::npos) {
                return false;
            }
        }
        return true;
    }

    // The path after the relay's secret, when the request's path begins with it. Compared in
    // full whatever the first difference, so the time taken does not tell how much was right.
    std::optional<std::string> withoutSecret(const std::string& target) const {
        if (target.size() <= secret.size() || target[secret.size()] != '/') return std::nullopt;
        unsigned char diff = 0;
        for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(target[i] ^ secret[i]);
        if (diff != 0) return std::nullopt;
        return target.substr(secret.size());
    }

    // One request; returns whether the connection may carry another.
    bool serve(tcp::socket& sock, const http::request<http::string_body>& req) {
        Client c{sock};
        {
            std::lock_guard lock(mu);
            if (closed) {
                answerText(c, 503, "closed");
                return false;
            }
            ++inflight;
        }
        struct Leave {
            Impl& r;
            ~Leave() {
                std::lock_guard lock(r.mu);
                --r.inflight;
                r.idle.notify_all();
            }
        } leave{*this};

        std::string target(req.target());
        auto path = withoutSecret(target.substr(0, target.find('?')));
        if (!path) {
            answerText(c, 404, "404 page not found");
            return c.ok;
        }
        std::string method(req.method_string());
        if (method != "GET" && method != "HEAD") {
            answerText(c, 405, "method not allowed", {{"Allow", "GET, HEAD"}});
            return c.ok;
        }
        if (!validPath(*path)) {
            answerText(c, 404, "404 page not found");
            return c.ok;
        }
        base::Context working = base::Context::withCancel(token);
        bool complete =
            method == "HEAD" ? head(working, c, *path, upstream + *path) : get(working, c, *path, upstream + *path);
        working.cancel();
        return complete && c.ok;
    }

    // Runs one operation on the connection until it completes or, with a limit, until the limit
    // has passed; then the socket's operations are cancelled and the result is an error.
    template <class Start>
    beast::error_code runLimited(Connection& conn, std::optional<RelayTuning::Duration> limit, Start start) {
        beast::error_code result = asio::error::timed_out;
        bool finished = false;
        asio::steady_timer timer(conn.io);
        start([&](beast::error_code ec) {
            result = ec;
            finished = true;
            timer.cancel();
        });
        if (limit) {
            timer.expires_after(*limit);
            timer.async_wait([&](beast::error_code ec) {
                if (ec || finished) return;
                beast::error_code ignored;  // a socket that cannot cancel is already done
                conn.sock.cancel(ignored);  // the operation then ends with operation_aborted
            });
        }
        conn.io.restart();
        conn.io.run();
        return result;
    }

    // Waits until the script begins a request on the connection. Meanwhile the connection may
    // be cut to make room for a newer one.
    bool awaitRequest(Connection& conn, std::optional<RelayTuning::Duration> limit) {
        {
            std::lock_guard lock(mu);
            if (closed || conn.evicted) return false;
            conn.waiting = true;
        }
        idle.notify_all();  // a connection waiting for room may now take this one's place
        auto ec = runLimited(conn, limit, [&](auto done) { conn.sock.async_wait(tcp::socket::wait_read, done); });
        std::lock_guard lock(mu);
        conn.waiting = false;
        return !ec && !conn.evicted;
    }

    void serveConnection(Connection& conn) {
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            // A new connection must begin its request within the time limit; between requests the
            // connection may rest as long as the script likes (Close, or a newer connection when
            // the relay is full, cuts it).
            if (buffer.size() == 0 && !awaitRequest(conn, first ? std::optional(tune.RequestRead) : std::nullopt))
                break;
            // The whole request, body included, within the limit from its first byte: a script
            // that sends headers and then stalls would otherwise hold its connection for good.
            http::request_parser<http::string_body> parser;
            parser.body_limit(kRequestBodyLimit);
            auto ec = runLimited(conn, tune.RequestRead, [&](auto done) {
                http::async_read(conn.sock, buffer, parser, [done](beast::error_code e, std::size_t) { done(e); });
            });
            if (ec) break;
            const auto& req = parser.get();
            if (!serve(conn.sock, req) || !req.keep_alive()) break;
        }
    }

    // A connection's thread. Nothing the script sends, nor any failure while serving it, may end
    // the client: whatever escapes is logged and the connection is closed.
    void connectionThread(const std::shared_ptr<Connection>& conn) {
        try {
            serveConnection(*conn);
        } catch (const std::exception& e) {
            base::logf("下载中转：处理连接时出错：%s", {e.what()});
        } catch (...) {
            base::logLine("下载中转：处理连接时出错");
        }
        beast::error_code ignored;
        conn->sock.shutdown(tcp::socket::shutdown_both, ignored);
        leave(conn.get());
    }

    // Ends what a connection is doing or waiting for, from another thread: the shutdown ends
    // its reads and writes, and the posted cancel its wait for a request (which on Windows a
    // shutdown does not wake).
    static void cut(Connection* conn) {
        beast::error_code ignored;
        conn->sock.shutdown(tcp::socket::shutdown_both, ignored);
        asio::post(conn->io, [conn] {
            beast::error_code ignored;
            conn->sock.cancel(ignored);
        });
    }

    void leave(Connection* conn) {
        std::lock_guard lock(mu);
        std::erase(open, conn);
        idle.notify_all();
    }

    // Takes a new connection in, within the connection cap: at the cap the connection that has
    // waited longest for a request is cut to make room; when all are busy with requests, the
    // new one waits until one ends.
    void admit(const std::shared_ptr<Connection>& conn) {
        std::unique_lock lock(mu);
        while (!closed && open.size() >= static_cast<std::size_t>(tune.MaxConnections)) {
            // One at a time: a connection already cut is about to leave.
            bool leaving = std::ranges::any_of(open, [](const Connection* c) { return c->evicted; });
            for (Connection* other : open) {
                if (leaving) break;
                if (other->waiting) {
                    other->evicted = true;
                    cut(other);
                    break;
                }
            }
            idle.wait(lock);
        }
        if (closed) return;  // the connection closes as it goes out of scope
        open.push_back(conn.get());
        lock.unlock();
        try {
            std::thread([self = shared_from_this(), conn] { self->connectionThread(conn); }).detach();
        } catch (const std::exception& e) {
            // No thread for it (the system is out of them): the script sees the connection
            // closed and may try again.
            base::logf("下载中转：无法处理新连接：%s", {e.what()});
            leave(conn.get());
        }
    }

    bool isClosed() {
        std::lock_guard lock(mu);
        return closed;
    }

    // Takes one connection in; an error when none could be accepted.
    beast::error_code acceptOne() {
        auto conn = std::make_shared<Connection>();  // its I/O context needs descriptors too
        beast::error_code ec = asio::error::operation_aborted;
        acceptor.async_accept(conn->sock, [&ec](beast::error_code e) { ec = e; });
        io.restart();
        if (isClosed()) return {};  // checked after restart: Close's stop is then never lost
        io.run();
        if (!ec && !isClosed()) admit(conn);
        return ec;
    }

    // Accepts until Close. A failed accept (out of descriptors, a connection reset before it
    // was taken) is tried again after a pause that grows to a second, so the relay keeps
    // serving once the cause has passed.
    void acceptLoop() {
        auto pause = std::chrono::milliseconds(10);
        while (!isClosed()) {
            std::string failure;
            try {
                if (auto ec = acceptOne()) failure = ec.message();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure.empty() || isClosed()) {
                pause = std::chrono::milliseconds(10);
                continue;
            }
            base::logf("下载中转：接受连接失败（%s），稍后重试", {failure});
            if (token.waitFor(pause)) return;
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        }
    }

    void acceptThreadBody() {
        try {
            acceptLoop();
        } catch (...) {
            // Only the log line of a failure can fail here; the relay then stops accepting.
        }
    }
};

base::Result<std::unique_ptr<Relay>> Relay::start(const base::Context& token, std::string prefix, std::string upstream,
                                                  std::optional<platform::HttpClientOptions> templateClient, Note note,
                                                  Scrub scrub, RelayTuning tune) {
    auto impl = std::make_shared<Impl>();
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    // No other program may bind the same port beside the relay and take its connections.
    if (!ec) ec = exclusiveAddressUse(static_cast<std::uintptr_t>(impl->acceptor.native_handle()));
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(base::format("启动本地下载中转失败：%s", {ec.message()}));
    impl->port = impl->acceptor.local_endpoint().port();
    impl->secret = "/" + base::hexEncode(base::randomBytes(16));

    platform::HttpClientOptions options = templateClient.value_or(platform::HttpClientOptions{});
    options.redirects = platform::RedirectPolicy::Never;
    impl->client = platform::makeHttpClient(options);
    impl->prefix = std::move(prefix);
    impl->upstream = std::move(upstream);
    impl->token = base::Context::withCancel(token);
    impl->tune = tune.withDefaults();
    impl->note = note ? std::move(note) : Note([](const std::string&, bool) {});
    impl->scrub = scrub ? std::move(scrub) : Scrub([](const std::string& s) { return s; });
    try {
        impl->acceptThread = std::thread([impl] { impl->acceptThreadBody(); });
    } catch (const std::exception& e) {
        return base::fail(base::format("启动本地下载中转失败：%s", {e.what()}));
    }
    return std::unique_ptr<Relay>(new Relay(impl));
}

Relay::~Relay() { Close(); }

std::string Relay::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + impl_->secret; }

void Relay::Close() {
    auto& r = *impl_;
    {
        std::lock_guard lock(r.mu);
        if (r.closed && !r.acceptThread.joinable()) return;
        r.closed = true;
    }
    r.idle.notify_all();  // a connection waiting for room gives up
    r.token.cancel();     // so do the requests in flight and a pause after a failed accept
    r.io.stop();          // and the accept
    if (r.acceptThread.joinable()) r.acceptThread.join();
    beast::error_code ec;
    r.acceptor.close(ec);
    std::unique_lock lock(r.mu);
    // Scripts keeping idle connections open would hold Close: cut them.
    for (Impl::Connection* c : r.open) Impl::cut(c);
    r.idle.wait(lock, [&] { return r.inflight == 0 && r.open.empty(); });
}

}  // namespace corvalet::toolinstall
