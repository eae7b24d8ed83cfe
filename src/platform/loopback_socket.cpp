/*
 * Runs a non-blocking socket as a blocking one. A pending connect, each send and each receive pass
 * through waitReady first, so the deadline and the Context are enforced in one place. connect has
 * to succeed before sendAll or receive is called, because it stores the descriptor they use.
 */
#include "platform/loopback_socket.h"

#include <algorithm>

namespace corvalet::platform::detail {

namespace {

using Kind = HttpFailure::Kind;

// How often a wait looks at its Context: short enough that a cancelled request ends at once
// for a person, long enough that a waiting program costs nothing.
constexpr std::chrono::milliseconds kSlice{100};

std::unexpected<HttpFailure> failure(Kind kind, std::string message, bool reached) {
    return std::unexpected(HttpFailure{kind, std::move(message), reached});
}

}  // namespace

LoopbackSocket::LoopbackSocket() = default;

LoopbackSocket::~LoopbackSocket() {
    // The body runs before library_ is destroyed, so the socket is closed while the system's
    // socket library is still started.
    if (fd_ != -1) sock::close(fd_);
}

std::expected<void, HttpFailure> LoopbackSocket::waitReady(const base::Context& ctx, Wait what,
                                                           Clock::time_point deadline) {
    for (;;) {
        // The Context is looked at before the deadline, so a request that is both cancelled and
        // late reports the cancellation.
        if (ctx.done()) {
            if (ctx.deadlineExceeded()) return failure(Kind::Timeout, "deadline exceeded", connected_);
            return failure(Kind::Cancelled, "request cancelled", connected_);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast to milliseconds truncates, so less than one millisecond left already counts as
        // timed out. With 250 ms left the polls last at most about 100, 100 and 50 ms.
        if (left.count() <= 0) return failure(Kind::Timeout, "request timed out", connected_);
        int ms = static_cast<int>(std::min(left, kSlice).count());
        if (sock::poll(fd_, what == Wait::Write, std::max(ms, 1))) return {};
    }
}

std::expected<void, HttpFailure> LoopbackSocket::connect(const base::Context& ctx, std::uint16_t port,
                                                         Clock::time_point deadline) {
    fd_ = sock::openNonBlocking();
    if (fd_ == -1) return failure(Kind::Connect, "cannot open a socket", false);
    sock::Io io = sock::connectLoopback(fd_, port);
    if (io.status == sock::Status::InProgress) {
        if (auto ready = waitReady(ctx, Wait::Write, deadline); !ready) return ready;
        // Writable only means that the attempt has ended; whether it succeeded has to be asked
        // separately.
        io = sock::connectResult(fd_);
    }
    if (io.status != sock::Status::Ok) return failure(Kind::Connect, "connect: " + io.error, false);
    // From here on, a timeout or cancellation in waitReady reports that the server was reached.
    connected_ = true;
    return {};
}

std::expected<void, HttpFailure> LoopbackSocket::sendAll(const base::Context& ctx, std::string_view data,
                                                         Clock::time_point deadline) {
    while (!data.empty()) {
        if (auto ready = waitReady(ctx, Wait::Write, deadline); !ready) return ready;
        sock::Io io = sock::send(fd_, data.data(), data.size());
        // Readiness is only a hint, so a call that would still block goes back to waiting under
        // the same deadline.
        if (io.status == sock::Status::WouldBlock) continue;
        if (io.status != sock::Status::Ok) return failure(Kind::Transport, "send: " + io.error, true);
        // The system may take only part of the data: if it accepts 4 of 10 bytes, the next round
        // sends the remaining 6.
        data.remove_prefix(io.bytes);
    }
    return {};
}

std::expected<std::size_t, HttpFailure> LoopbackSocket::receive(const base::Context& ctx, std::string& out,
                                                                Clock::time_point deadline) {
    char buf[16384];
    for (;;) {
        if (auto ready = waitReady(ctx, Wait::Read, deadline); !ready) return std::unexpected(ready.error());
        sock::Io io = sock::recv(fd_, buf, sizeof buf);
        if (io.status == sock::Status::WouldBlock) continue;
        if (io.status != sock::Status::Ok) return failure(Kind::Transport, "receive: " + io.error, true);
        out.append(buf, io.bytes);
        return io.bytes;
    }
}

}  // namespace corvalet::platform::detail
