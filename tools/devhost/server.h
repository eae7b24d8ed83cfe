#pragma once
// The devhost's loopback HTTP transport: bound calls, the event stream, the embedded page, and two
// test-only routes for the headless window's size.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "app/binding_table.h"
#include "base/call_gate.h"
#include "event_hub.h"
#include "headless_window.h"

namespace corvalet::devhost {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string token;
};

// Reads --listen's HOST:PORT (IPv6 in brackets). Only a loopback address is accepted: the
// devhost answers every bound method, full keys included, to whoever holds the token, and the
// token travels in plain HTTP.
base::Result<std::pair<std::string, unsigned short>> parseListen(std::string_view listen);

class Server {
public:
    // Calls run only while the gate lets them in; the program drains it at the end.
    Server(ServerOptions options, const app::BindingTable& bindings, EventHub& hub, HeadlessWindow& window,
           base::CallGate& calls);
    ~Server();

    // Binds the listener; the port is known afterwards.
    base::Status listen();
    unsigned short port() const { return port_; }
    std::string url() const;
    // Accepts connections on a background thread until stop().
    void start();
    void stop();

private:
    // An answer to write, with the call's pass when it answers a bound call: the end of the
    // program waits for the pass, so it is held until the answer is written.
    struct Answer {
        Response response;
        std::optional<base::CallGate::Pass> pass;
    };

    void acceptLoop();
    // Answers the requests of one connection until it closes or turns into the event stream.
    void serve(boost::asio::ip::tcp::socket socket);
    // The request carries the token, in the Authorization header or the query.
    bool authorised(const Request& req) const;
    Answer answer(const Request& req, const std::string& path);
    Answer answerCall(const Request& req, const std::string& method);
    void streamEvents(boost::asio::ip::tcp::socket& socket, const Request& req);
    // The headless window's size, read or set (test-only).
    Response answerWindowSize(const Request& req);
    // The embedded page's files.
    Response answerAsset(const Request& req, const std::string& path);

    ServerOptions options_;
    const app::BindingTable& bindings_;
    EventHub& hub_;
    HeadlessWindow& window_;
    base::CallGate& calls_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread acceptThread_;
};

}  // namespace corvalet::devhost
