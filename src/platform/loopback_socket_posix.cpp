// The socket calls of the loopback HTTP client on POSIX systems.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/loopback_socket.h"

namespace corvalet::platform::detail::sock {

namespace {

// An interrupted call counts as WouldBlock, so sendAll and receive simply wait and try again. Only
// Refused and Failed carry the system's text.
Io fromErrno(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return {Status::WouldBlock};
    if (err == EINPROGRESS) return {Status::InProgress};
    return {err == ECONNREFUSED ? Status::Refused : Status::Failed, 0, std::strerror(err)};
}

}  // namespace

Library::Library() = default;
Library::~Library() = default;

// Both flags are set as the socket is created, which leaves no moment in which a program started
// from another thread could inherit it.
std::intptr_t openNonBlocking() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

void close(std::intptr_t s) { ::close(static_cast<int>(s)); }

Io connectLoopback(std::intptr_t s, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {Status::Ok};
    return fromErrno(errno);
}

Io connectResult(std::intptr_t s) {
    int err = 0;
    socklen_t len = sizeof err;
    // If the query itself fails, its own errno stands as the outcome of the connect.
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return {Status::Ok};
    Io io = fromErrno(err);
    // The attempt is over by now, so a "not yet" code is turned into Failed; otherwise the caller
    // would report a failure with no text.
    if (io.status == Status::WouldBlock || io.status == Status::InProgress)
        io = {Status::Failed, 0, std::strerror(err)};
    return io;
}

Io send(std::intptr_t s, const char* data, std::size_t size) {
    // MSG_NOSIGNAL: a peer that closed early is an error value here, not a SIGPIPE.
    auto n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n >= 0) return {Status::Ok, static_cast<std::size_t>(n)};
    return fromErrno(errno);
}

Io recv(std::intptr_t s, char* data, std::size_t size) {
    auto n = ::recv(static_cast<int>(s), data, size, 0);
    // Zero bytes is the peer's orderly close and is passed on as Ok, not as an error.
    if (n >= 0) return {Status::Ok, static_cast<std::size_t>(n)};
    return fromErrno(errno);
}

bool poll(std::intptr_t s, bool forWrite, int ms) {
    pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    // Errors and hang-ups wake poll even though they are not requested, and the next socket call
    // then fetches the cause. An interrupted poll gives false, like a timeout, and waitReady goes
    // round again.
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace corvalet::platform::detail::sock
