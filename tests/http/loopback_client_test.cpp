// The loopback client against real servers on 127.0.0.1: the same exchanges as the full client,
// and the answers a broken or hostile local service could give.

#include "platform/loopback_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>

#include "platform/http_client.h"
#include "support/http_test_server.h"

namespace corvalet::platform {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;
using Kind = HttpFailure::Kind;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A server that reads one request per connection and answers with scripted bytes, written in
// pieces with pauses between them, then closes (or, when hang is set, keeps the connection open
// until the client closes it). One connection at a time.
//
// Every socket is non-blocking and touched only by the server's own thread, which polls and looks
// at `stopping_` between tries. Stopping a blocked accept or read from another thread (closing or
// shutting down a socket the server thread is waiting on) races on the socket handle, and under
// Wine that race can bring the wine server down and hang the whole test.
class ScriptedServer {
public:
    // One scripted write. The pause runs before the bytes go out, so a piece with a pause tends to
    // reach the client in a read of its own.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pauseBefore{0};
    };

    // Port 0 lets the system pick a free port, which url() reads back. The acceptor listens as
    // soon as it is built, so a client may connect before the thread first polls. The thread
    // starts in the body, not in the initialiser list, because serve() uses members declared after
    // thread_.
    ScriptedServer(std::vector<Piece> script, bool hang = false)
        : script_(std::move(script)), hang_(hang), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        acceptor_.non_blocking(true);
        thread_ = std::thread([this] { serve(); });
    }
    // The join must finish before any member is destroyed, since serve() uses them all. The flag
    // is seen after at most one poll pause, or after the scripted pause then running, which is not
    // cut short.
    ~ScriptedServer() {
        stopping_ = true;
        thread_.join();
    }

    // There is no trailing slash, so callers append a path that begins with one.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // Gives what was read on the latest connection whose request was taken in, which may include
    // body bytes that came along with the headers. It is stored before the first answer byte is
    // written, so a client that has received an answer can rely on it being there.
    std::string request() const {
        std::lock_guard lock(mu_);
        return request_;
    }
    // Counts accepted connections, before anything is read from them, so a rise does not yet mean
    // that a request arrived.
    int connections() const { return connections_; }

private:
    static constexpr auto kPollPause = 2ms;

    // These codes mean that nothing can be done yet. Callers sleep and try again, and treat any
    // other error as the end of the connection or of the server.
    static bool wouldBlock(const boost::system::error_code& ec) {
        return ec == asio::error::would_block || ec == asio::error::try_again;
    }

    void serve() {
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (wouldBlock(ec)) {
                std::this_thread::sleep_for(kPollPause);
                continue;
            }
            // A real accept error ends the thread. The destructor's join still works, but no
            // further connection is answered.
            if (ec) return;
            ++connections_;
            // The acceptor's mode does not carry over to the accepted socket. Without this, a read
            // from a quiet client would block where stopping_ is never looked at.
            socket.non_blocking(true);
            answer(socket);
            // The errors are ignored on purpose: the client may already have closed its side, and
            // the loop goes on to the next connection either way.
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }
    }

    // Reads up to the blank line after the headers, records the request, plays the script, then
    // hangs if asked to. Returning early is fine at any point, because serve() closes the socket.
    void answer(tcp::socket& socket) {
        std::string got;
        char buf[4096];
        boost::system::error_code ec;
        // The whole text is searched again after each read, because the blank line may be split
        // between two reads.
        while (!stopping_ && got.find("\r\n\r\n") == std::string::npos) {
            auto n = socket.read_some(asio::buffer(buf), ec);
            if (wouldBlock(ec)) {
                std::this_thread::sleep_for(kPollPause);
                continue;
            }
            // If the client closes early, the part received so far is still recorded and the
            // script is still tried.
            if (ec) break;
            got.append(buf, n);
        }
        {
            std::lock_guard lock(mu_);
            request_ = got;
        }
        for (const auto& piece : script_) {
            std::this_thread::sleep_for(piece.pauseBefore);
            if (stopping_ || !writeAll(socket, piece.bytes)) return;
        }
        // Hanging lasts until the client gives up and closes (or the server stops).
        while (hang_ && !stopping_) {
            // Whatever arrives here is thrown away. The read is there to notice the client
            // closing, which shows up as an error such as end of file.
            socket.read_some(asio::buffer(buf), ec);
            if (wouldBlock(ec)) {
                std::this_thread::sleep_for(kPollPause);
                continue;
            }
            if (ec) return;
        }
    }

    // Returns true only when every byte was handed to the socket. False means that the client went
    // away or the server is stopping, and answer() then drops the rest of the script.
    bool writeAll(tcp::socket& socket, std::string_view bytes) {
        while (!bytes.empty() && !stopping_) {
            boost::system::error_code ec;
            auto n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
            if (wouldBlock(ec)) {
                std::this_thread::sleep_for(kPollPause);
                continue;
            }
            if (ec) return false;
            // write_some may take only part of the data, so the next turn starts after the bytes
            // it accepted.
            bytes.remove_prefix(n);
        }
        return bytes.empty();
    }

    std::vector<Piece> script_;
    bool hang_;
    // Must be declared before acceptor_, which is built on it and has to be destroyed first. It is
    // never run, since all calls here are synchronous.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::string request_;
};

// Sends the same small JSON request each time, so that tests differ only in client, URL and
// Context.
HttpResult post(HttpClient& client, const std::string& url, base::Context ctx = base::Context::background()) {
    return client.send(ctx,
                       HttpRequest{.method = "POST",
                                   .url = url,
                                   .headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}},
                                   .body = R"({"tool":"codex"})"});
}

// The full client is the reference: what it sends and reads, the loopback client sends and reads.
TEST(LoopbackHttpClient, ExchangesLikeTheFullClient) {
    // Filled by the handler in the order of arrival: full client, then loopback client, for each
    // path. Even indexes are therefore the reference and odd ones the loopback client.
    std::vector<TestRequest> seen;
    HttpTestServer server([&](const TestRequest& r) {
        seen.push_back(r);
        // The spaces around the text and the newline after it show up in the comparison if one
        // client trims a body and the other does not.
        if (r.query == "conflict") return TestResponse::text(409, "  请先登录  \n");
        auto resp = TestResponse::json(200, R"({"ok":"是"})");
        resp.headers.emplace_back("X-Reply", "yes");
        return resp;
    });
    // Both clients get the same options, and the proxy variables are left out so that the
    // machine's settings cannot change the exchange.
    HttpClientOptions options{
        .timeout = 10s, .redirects = RedirectPolicy::Never, .maxBodyBytes = 32768, .proxyFromEnvironment = false};
    auto full = makeHttpClient(options);
    auto loopback = makeLoopbackHttpClient(options);
    for (const char* path : {"/prepare", "/prepare?conflict"}) {
        auto want = post(*full, server.url() + path);
        auto got = post(*loopback, server.url() + path);
        ASSERT_TRUE(want) << want.error().message;
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->status, want->status) << path;
        EXPECT_EQ(got->body, want->body) << path;
        EXPECT_EQ(got->header("x-reply"), want->header("x-reply"));
        EXPECT_EQ(got->header("content-type"), want->header("content-type"));
        EXPECT_EQ(got->finalURL, server.url() + path);
    }
    // Must be an ASSERT, as the loop below indexes pairs: 0 with 1, and 2 with 3.
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 1; i < seen.size(); i += 2) {
        const auto& want = seen[i - 1];
        const auto& got = seen[i];
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, want.target);
        EXPECT_EQ(got.body, want.body);
        for (const char* name : {"Authorization", "Content-Type", "Content-Length", "Host"}) {
            EXPECT_EQ(got.header(name), want.header(name)) << name;
        }
        EXPECT_EQ(got.header("Expect"), "");
    }
}

// The query chooses the status: "/x?404" is answered with 404 and the body "status 404". A path
// not handled by name needs a numeric query, or std::stoi throws.
TEST(LoopbackHttpClient, StatusesAndRedirectsAreAnswersNotFailures) {
    HttpTestServer server([](const TestRequest& r) {
        if (r.path == "/moved") return TestResponse::redirect(302, "/prepare");
        if (r.path == "/empty") return TestResponse{.status = 204};
        return TestResponse::text(std::stoi(r.query), "status " + r.query);
    });
    auto client = makeLoopbackHttpClient({.redirects = RedirectPolicy::Never});
    for (int status : {200, 400, 401, 404, 409, 500}) {
        auto r = post(*client, server.url() + "/x?" + std::to_string(status));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, "status " + std::to_string(status));
    }
    // The 302 itself must come back. Following it would ask for /prepare, which has no number in
    // its query.
    auto moved = post(*client, server.url() + "/moved");
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->header("Location"), "/prepare");
    auto empty = post(*client, server.url() + "/empty");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->body, "");
}

// Framings a server may use, all read to the same body.
TEST(LoopbackHttpClient, ReadsEveryFramingOfTheBody) {
    // Every script carries the same 11 bytes, {"a":"bcd"}, so one set of expectations fits all.
    // The pieces split it as 5 and 6 bytes, which are also the two chunk sizes. The chunked case
    // adds a chunk extension and a trailer, and neither may end up in the body. "until close"
    // gives no length, so only the server's closing marks the end. The interim 100 must be skipped
    // and 200 reported.
    struct Case {
        const char* name;
        std::vector<ScriptedServer::Piece> script;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    const Case cases[] = {
        {"length in pieces", {{head + "Content-Length: 11\r\n\r\n{\"a\":"}, {"\"bcd\"}", 20ms}}},
        {"chunked",
         {{head + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\n{\"a\":\r\n"},
          {"6\r\n\"bcd\"}\r\n0\r\nX-T: 1\r\n\r\n", 20ms}}},
        {"until close", {{head + "\r\n{\"a\":\"bcd\"}"}}},
        {"bare line feeds",
         {{"HTTP/1.1 200 OK\nContent-Type: application/json\nContent-Length: 11\n\n{\"a\":\"bcd\"}"}}},
        {"interim answer first",
         {{"HTTP/1.1 100 Continue\r\n\r\n" + head + "Content-Length: 11\r\n\r\n{\"a\":\"bcd\"}"}}},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        auto r = post(*makeLoopbackHttpClient({.timeout = 10s}), server.url() + "/prepare");
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->status, 200) << c.name;
        EXPECT_EQ(r->body, R"({"a":"bcd"})") << c.name;
        EXPECT_EQ(r->header("content-type"), "application/json") << c.name;
    }
}

TEST(LoopbackHttpClient, MalformedAnswersFailAfterReachingTheServer) {
    struct Case {
        const char* name;
        std::string answer;
        Kind kind;
    };
    // The cap below is 32768 bytes, and only the last three bodies, of 40000 bytes, exceed it;
    // 9c40 is 40000 in hexadecimal. The two differing lengths must be refused rather than one of
    // them chosen.
    const Case cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", Kind::Transport},
        {"bad status code", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", Kind::Transport},
        {"closed before the headers ended", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", Kind::Transport},
        {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Kind::Transport},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", Kind::Transport},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", Kind::Transport},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         Kind::Transport},
        {"headers without end", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n", Kind::Transport},
        {"announced body over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'a'),
         Kind::BodyTooLarge},
        {"chunked body over the cap",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("9c40\r\n") + std::string(40000, 'a') +
             "\r\n0\r\n\r\n",
         Kind::BodyTooLarge},
        {"body until close over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(40000, 'a'), Kind::BodyTooLarge},
    };
    for (const auto& c : cases) {
        ScriptedServer server({{c.answer}});
        auto r = post(*makeLoopbackHttpClient({.timeout = 10s, .maxBodyBytes = 32768}), server.url() + "/prepare");
        ASSERT_FALSE(r) << c.name << ": status " << r->status;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
        EXPECT_TRUE(r.error().mayHaveReachedServer) << c.name;
        // Confirms that the server really received the request, which is what mayHaveReachedServer
        // reports.
        EXPECT_NE(server.request().find("POST /prepare HTTP/1.1\r\n"), std::string::npos) << c.name;
    }
}

// With truncateBody set, a body over the cap is a success: 10 bytes against a cap of 4 give "0123"
// and the truncated flag, where the test above expects BodyTooLarge.
TEST(LoopbackHttpClient, BodyCapCutsWhenAskedTo) {
    ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}});
    auto r = makeLoopbackHttpClient({})->send(
        base::Context::background(), HttpRequest{.url = server.url() + "/", .maxBodyBytes = 4, .truncateBody = true});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "0123");
    EXPECT_TRUE(r->bodyTruncated);
}

// A local service that answers too slowly, or not at all, ends the request at its time limit,
// at the Context's deadline, or when the Context is cancelled.
TEST(LoopbackHttpClient, SlowAndSilentServersEndAtTheLimitOrOnCancel) {
    // The 40 bytes would take about 4 seconds, one every 100 ms. Data keeps arriving within the
    // 300 ms limit, so the limit must cover the whole exchange and not just the gaps between
    // reads.
    std::vector<ScriptedServer::Piece> trickle{{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"}};
    for (int i = 0; i < 40; ++i) trickle.push_back({"a", 100ms});
    ScriptedServer slow(trickle, true);
    auto limited = post(*makeLoopbackHttpClient({.timeout = 300ms}), slow.url() + "/prepare");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, Kind::Timeout) << limited.error().message;
    EXPECT_TRUE(limited.error().mayHaveReachedServer);

    ScriptedServer silent({}, true);
    // The client's own limit is far away, so the 300 ms deadline, and later the cancel, must be
    // what ends the request.
    auto client = makeLoopbackHttpClient({.timeout = 60s});
    auto deadline =
        post(*client, silent.url() + "/prepare", base::Context::withTimeout(base::Context::background(), 300ms));
    ASSERT_FALSE(deadline);
    EXPECT_EQ(deadline.error().kind, Kind::Timeout) << deadline.error().message;

    auto ctx = base::Context::withCancel(base::Context::background());
    // The deadline request was connection 1, so a count of 2 means that the request below has been
    // accepted. Cancelling only then ensures that it hits a request under way.
    std::thread canceller([&] {
        while (silent.connections() < 2) std::this_thread::sleep_for(10ms);
        ctx.cancel();
    });
    auto cancelled = post(*client, silent.url() + "/prepare", ctx);
    // Joined before the assertions, because a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, Kind::Cancelled) << cancelled.error().message;
    EXPECT_TRUE(cancelled.error().mayHaveReachedServer);
}

// The port is taken from an acceptor that is closed again at the end of its block, so nothing
// listens there when the client connects.
TEST(LoopbackHttpClient, RefusedConnectionNeverReachedServer) {
    std::uint16_t port = 0;
    {
        asio::io_context io;
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = acceptor.local_endpoint().port();
    }
    auto r = post(*makeLoopbackHttpClient({.timeout = 10s}), "http://127.0.0.1:" + std::to_string(port) + "/prepare");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Connect) << r.error().message;
    EXPECT_FALSE(r.error().mayHaveReachedServer);
}

// Only this machine's loopback address in plain HTTP, and nothing that would let a header value
// start a header or a request of its own.
TEST(LoopbackHttpClient, RefusesOtherAddressesAndHeaderInjectionWithoutSending) {
    // This server would answer any request with 200, so a URL that slipped through would show up
    // as a success and in the connection count.
    ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
    std::string port = server.url().substr(std::string("http://127.0.0.1:").size());
    auto client = makeLoopbackHttpClient({.timeout = 10s});
    // Among these are a host that merely starts with the loopback address, a user part, a space in
    // the path, ports just outside 1 to 65535, and no port at all.
    for (const std::string& url :
         std::vector<std::string>{"https://127.0.0.1:" + port + "/prepare", "http://localhost:" + port + "/prepare",
                                  "http://127.0.0.1.example:" + port + "/", "http://user@127.0.0.1:" + port + "/",
                                  "http://127.0.0.1:" + port + "/a b", "http://127.0.0.1:0/", "http://127.0.0.1:65536/",
                                  "http://127.0.0.1/"}) {
        auto r = post(*client, url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind, Kind::BadURL) << url;
        EXPECT_FALSE(r.error().mayHaveReachedServer) << url;
    }
    auto injected =
        client->send(base::Context::background(),
                     HttpRequest{.url = server.url() + "/", .headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}}});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().kind, Kind::BadURL);
    EXPECT_EQ(server.connections(), 0);

    // A URL without a path is sent as "/". The success also shows that the server was up all
    // along, so the zero count above means something.
    auto fine = client->send(base::Context::background(), HttpRequest{.url = server.url()});
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(server.request().substr(0, 16), "GET / HTTP/1.1\r\n");
}

}  // namespace
}  // namespace corvalet::platform
