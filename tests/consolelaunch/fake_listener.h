#pragma once
// Another program on the port a stale discovery file names: it accepts corvalet-term's request,
// keeps every byte it received, and answers whatever the test scripts, one connection at a time.
// Boost.Asio, so that the same listener serves the Linux and the Windows tests.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74 asio uses std::exchange without including it
#include <vector>

#include <boost/asio.hpp>

namespace corvalet::testing {

class FakeListener {
public:
    // The raw HTTP answer to a raw request.
    using Answer = std::function<std::string(const std::string& request)>;

    explicit FakeListener(Answer answer) : answer_(std::move(answer)) {
        using boost::asio::ip::tcp;
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeListener() {
        stopping_ = true;
        // A blocking accept is not reliably woken by closing the acceptor from another thread:
        // a connection of our own wakes it.
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket wake(io_);
        wake.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
        thread_.join();
    }

    FakeListener(const FakeListener&) = delete;
    FakeListener& operator=(const FakeListener&) = delete;

    unsigned short port() const { return port_; }

    // Every request received so far, as the bytes that arrived.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket sock(io_);
            acceptor_.accept(sock, ec);
            if (stopping_ || ec) return;
            std::string request = readRequest(sock);
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
            }
            std::string reply = answer_(request);
            boost::asio::write(sock, boost::asio::buffer(reply), ec);
            sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            sock.close(ec);
        }
    }

    // The headers and as much body as Content-Length announces.
    static std::string readRequest(boost::asio::ip::tcp::socket& sock) {
        std::string data;
        char buf[4096];
        for (;;) {
            auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
                if (data.size() >= end + 4 + length) return data;
            }
            boost::system::error_code ec;
            std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
            if (ec || n == 0) return data;
            data.append(buf, n);
        }
    }

    Answer answer_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// An HTTP/1.1 answer with the extra header lines (each ending in CRLF) and the body.
inline std::string rawAnswer(int status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// The value of a request's header line (exact name), empty when absent.
inline std::string requestHeader(const std::string& request, const std::string& name) {
    auto at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

}  // namespace corvalet::testing
