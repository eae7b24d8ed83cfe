#pragma once
// A TCP forwarder on loopback that adds network latency, for benchmarks that should see what a
// distant site costs. Every byte reaches the other side oneWay later than it was sent, and a new
// connection's first bytes wait one more round trip, as the TCP handshake would have made the
// client wait before sending them. (The kernel's own delay, tc netem, is not available on every
// machine; this needs nothing.) It counts the connections it forwarded, which for an HTTPS
// upstream are the TCP and TLS handshakes the client made.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvalet::bench {

class LatencyProxy {
public:
    using Clock = std::chrono::steady_clock;

    LatencyProxy(std::uint16_t upstreamPort, std::chrono::milliseconds oneWay)
        : upstream_(upstreamPort), oneWay_(oneWay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0) {
            throw std::runtime_error("latency proxy cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LatencyProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
            threads = std::move(threads_);
        }
        for (auto& t : threads) t.join();
        for (int fd : sockets_) ::close(fd);
    }

    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    // Bytes in flight in one direction, each piece due at its time; an empty piece is the end.
    struct Pipe {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<Clock::time_point, std::string>> pieces;
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void acceptLoop() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (stopping_) return;
                continue;
            }
            const auto opened = Clock::now();
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(upstream_);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++connections_;
            std::lock_guard lock(mu_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            // The client's first bytes leave only after the handshake's round trip.
            forward(client, server, opened + 2 * oneWay_);
            forward(server, client, opened);
        }
    }

    // A reader that stamps each piece with its due time and a writer that sends it then.
    void forward(int from, int to, Clock::time_point notBefore) {
        auto pipe = std::make_shared<Pipe>();
        threads_.emplace_back([this, from, pipe, notBefore] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(from, buf, sizeof buf);
                auto due = std::max(Clock::now(), notBefore) + oneWay_;
                std::lock_guard lock(pipe->mu);
                pipe->pieces.emplace_back(due, n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
                pipe->cv.notify_one();
                if (n <= 0) return;
            }
        });
        threads_.emplace_back([from, to, pipe] {
            for (;;) {
                std::pair<Clock::time_point, std::string> piece;
                {
                    std::unique_lock lock(pipe->mu);
                    pipe->cv.wait(lock, [&] { return !pipe->pieces.empty(); });
                    piece = std::move(pipe->pieces.front());
                    pipe->pieces.pop_front();
                }
                std::this_thread::sleep_until(piece.first);
                if (piece.second.empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                std::size_t off = 0;
                while (off < piece.second.size()) {
                    ssize_t w = ::send(to, piece.second.data() + off, piece.second.size() - off, MSG_NOSIGNAL);
                    if (w <= 0) {
                        ::shutdown(from, SHUT_RDWR);
                        return;
                    }
                    off += static_cast<std::size_t>(w);
                }
            }
        });
    }

    std::uint16_t upstream_;
    std::chrono::milliseconds oneWay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mu_;  // guards sockets_ and threads_
    std::vector<int> sockets_;
    std::vector<std::thread> threads_;
};

}  // namespace corvalet::bench
