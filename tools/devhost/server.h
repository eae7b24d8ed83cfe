#pragma once
// The devhost's loopback HTTP transport: bound calls, the event stream, the embedded page, and two
// test-only routes for the headless window's size.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>

#include "app/binding_table.h"
#include "event_hub.h"
#include "headless_window.h"

namespace corvalet::devhost {

struct ServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::string token;
};

class Server {
public:
    Server(ServerOptions options, const app::BindingTable& bindings, EventHub& hub, HeadlessWindow& window);
    ~Server();

    // Binds the listener; the port is known afterwards.
    base::Status listen();
    unsigned short port() const { return port_; }
    std::string url() const;
    // Accepts connections on a background thread until stop().
    void start();
    void stop();

private:
    void acceptLoop();
    void serve(boost::asio::ip::tcp::socket socket);

    ServerOptions options_;
    const app::BindingTable& bindings_;
    EventHub& hub_;
    HeadlessWindow& window_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread acceptThread_;
};

}  // namespace corvalet::devhost
