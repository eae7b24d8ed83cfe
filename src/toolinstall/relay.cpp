#include "toolinstall/relay.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <variant>
#include <thread>
#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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

RelayTuning RelayTuning::withDefaults() const {
    RelayTuning t = *this;
    if (t.Stall <= Duration::zero()) t.Stall = 30s;
    if (t.ProgressEvery <= Duration::zero()) t.ProgressEvery = 5s;
    if (t.MaxResumes <= 0) t.MaxResumes = 12;
    if (t.SmallLimit <= 0) t.SmallLimit = 2097152;
    if (t.Attempts <= 0) t.Attempts = 3;
    if (t.HeaderRead <= Duration::zero()) t.HeaderRead = 30s;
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

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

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

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread acceptThread;

    // One script connection with an I/O context of its own, so that its thread can wait for
    // a request with a time limit while the other connections go on.
    struct Connection {
        asio::io_context io;
        tcp::socket sock{io};
    };

    std::mutex mu;  // guards closed, inflight, connections and sockets
    std::condition_variable idle;
    bool closed = false;
    int inflight = 0;    // requests being served
    int connections = 0;  // connection threads alive
    std::set<tcp::socket*> sockets;  // open sockets of those connections; closed only once out of here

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
            return base::format("超过 %d 秒没有收到数据", {std::chrono::duration_cast<std::chrono::seconds>(tune.Stall).count()});
        }
        auto f = call.failure();
        if (f.message.find("transfer closed") != std::string::npos) return "unexpected EOF";
        return scrub ? scrub(f.message) : f.message;
    }

    // A redirect from the mirror counts as a failed request: the ticket must not go elsewhere.
    static bool refusedRedirect(UpstreamCall& call) { return call.ok() && isRedirect(call.head().status); }

    bool sleep(const base::Context& working, RelayTuning::Duration d) const { return !working.waitFor(d); }

    void fail(const base::Context& working, Client& c, const std::string& method, const std::string& path, const std::string& reason) {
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

    std::variant<std::unique_ptr<UpstreamCall>, ResumeError> resume(const base::Context& working, const std::string& url, long long offset,
                                                                    long long total, const std::string& validator, bool strong) {
        auto call = send(working, "GET", url, {{"Range", "bytes=" + std::to_string(offset) + "-"}, {"If-Range", validator}});
        if (!call->ok()) return ResumeError{errText(working, *call), false};
        int status = call->head().status;
        if (status >= 500) return ResumeError{"HTTP " + std::to_string(status), false};
        if (status != 206) return ResumeError{base::format("续传请求返回了 HTTP %d，文件可能已变化", {status}), true};
        static const std::regex range(R"(^bytes (\d+)-(\d+)/(\d+)$)");
        std::smatch m;
        std::string cr(trimSpaceCopy(call->head().header("Content-Range")));
        if (!std::regex_match(cr, m, range) || std::stoll(m[1]) != offset || std::stoll(m[2]) + 1 != total || std::stoll(m[3]) != total) {
            return ResumeError{"续传响应的范围与预期不符", true};
        }
        if (call->length() >= 0 && call->length() != total - offset) return ResumeError{"续传响应的长度与预期不符", true};
        std::string now = strong ? call->head().header("ETag") : call->head().header("Last-Modified");
        if (!now.empty() && now != validator) return ResumeError{"续传响应的文件版本与之前不一致", true};
        if (!call->head().header("Content-Encoding").empty()) return ResumeError{"续传响应被压缩，无法对齐偏移", true};
        return call;
    }

    static std::string trimSpaceCopy(const std::string& s) {
        auto b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return {};
        return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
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
                std::size_t want = total < 0 ? kPiece : static_cast<std::size_t>(std::min<long long>(kPiece, total - done));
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
                        note(base::format("正在下载 %s：%s/%s MB", {name, mbText(done, decimals), mbText(total, decimals)}), true);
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
                note(base::format("下载中断，正在从 %s MB 处续传（第 %d 次）", {mbText(done, decimals), resumes}), true);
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
            if (!p->starts_with(prefix) || *p == prefix || p->find("..") != std::string::npos || p->find("//") != std::string::npos ||
                p->find('\\') != std::string::npos || p->find('\0') != std::string::npos) {
                return false;
            }
        }
        return true;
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

        std::string method(req.method_string());
        if (method != "GET" && method != "HEAD") {
            answerText(c, 405, "method not allowed", {{"Allow", "GET, HEAD"}});
            return c.ok;
        }
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        if (!validPath(path)) {
            answerText(c, 404, "404 page not found");
            return c.ok;
        }
        base::Context working = base::Context::withCancel(token);
        bool complete = method == "HEAD" ? head(working, c, path, upstream + path) : get(working, c, path, upstream + path);
        working.cancel();
        return complete && c.ok;
    }

    // Reads a request's line and headers within the header time limit. A script that sends
    // them slowly or not at all would otherwise hold its connection and thread for good.
    bool readHeader(Connection& conn, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
        beast::error_code result = asio::error::timed_out;
        asio::steady_timer limit(conn.io, tune.HeaderRead);
        http::async_read_header(conn.sock, buffer, parser, [&](beast::error_code ec, std::size_t) {
            result = ec;
            limit.cancel();
        });
        limit.async_wait([&](beast::error_code ec) {
            beast::error_code ignored;  // a socket that cannot cancel is already done reading
            if (!ec) conn.sock.cancel(ignored);  // the read then ends with operation_aborted
        });
        conn.io.restart();
        conn.io.run();
        return !result;
    }

    void serveConnection(Connection& conn) {
        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            beast::error_code ec;
            // Between requests the connection may rest as long as the script likes (Close cuts
            // it); the limit starts with the next request's first byte.
            if (!first && buffer.size() == 0) {
                conn.sock.wait(tcp::socket::wait_read, ec);
                if (ec) break;
            }
            http::request_parser<http::string_body> parser;
            if (!readHeader(conn, buffer, parser)) break;
            http::read(conn.sock, buffer, parser, ec);
            if (ec) break;
            const auto& req = parser.get();
            if (!serve(conn.sock, req) || !req.keep_alive()) break;
        }
        beast::error_code ignored;
        conn.sock.shutdown(tcp::socket::shutdown_both, ignored);
    }

    void acceptLoop() {
        auto self = shared_from_this();
        for (;;) {
            beast::error_code ec;
            auto conn = std::make_shared<Connection>();
            acceptor.accept(conn->sock, ec);
            std::unique_lock lock(mu);
            if (closed || ec) return;
            ++connections;
            sockets.insert(&conn->sock);
            lock.unlock();
            // The socket stays open until it has left `sockets`, so Close never shuts down a
            // descriptor that meanwhile belongs to something else.
            std::thread([self, conn] {
                self->serveConnection(*conn);
                std::lock_guard l(self->mu);
                self->sockets.erase(&conn->sock);
                --self->connections;
                self->idle.notify_all();
            }).detach();
        }
    }
};

base::Result<std::unique_ptr<Relay>> Relay::start(const base::Context& token, std::string prefix, std::string upstream,
                                                  std::optional<platform::HttpClientOptions> templateClient, Note note, Scrub scrub,
                                                  RelayTuning tune) {
    auto impl = std::make_shared<Impl>();
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(base::format("启动本地下载中转失败：%s", {ec.message()}));
    impl->port = impl->acceptor.local_endpoint().port();

    platform::HttpClientOptions options = templateClient.value_or(platform::HttpClientOptions{});
    options.redirects = platform::RedirectPolicy::Never;
    impl->client = platform::makeHttpClient(options);
    impl->prefix = std::move(prefix);
    impl->upstream = std::move(upstream);
    impl->token = base::Context::withCancel(token);
    impl->tune = tune.withDefaults();
    impl->note = note ? std::move(note) : Note([](const std::string&, bool) {});
    impl->scrub = scrub ? std::move(scrub) : Scrub([](const std::string& s) { return s; });
    impl->acceptThread = std::thread([impl] { impl->acceptLoop(); });
    return std::unique_ptr<Relay>(new Relay(impl));
}

Relay::~Relay() { Close(); }

std::string Relay::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void Relay::Close() {
    auto& r = *impl_;
    {
        std::lock_guard lock(r.mu);
        if (r.closed && !r.acceptThread.joinable()) return;
        r.closed = true;
    }
    r.token.cancel();
    // Wake the blocking accept with a connection of our own, then stop listening.
    {
        asio::io_context io;
        tcp::socket poke(io);
        beast::error_code ec;
        poke.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), r.port), ec);
    }
    if (r.acceptThread.joinable()) r.acceptThread.join();
    beast::error_code ec;
    r.acceptor.close(ec);
    std::unique_lock lock(r.mu);
    // Scripts keeping idle connections open would hold Close: cut them.
    for (tcp::socket* s : r.sockets) {
        beast::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
    }
    r.idle.wait(lock, [&] { return r.inflight == 0 && r.connections == 0; });
}

}  // namespace corvalet::toolinstall
