// The socket calls of the loopback HTTP client on Windows (Winsock).

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/loopback_socket.h"

namespace corvalet::platform::detail::sock {

namespace {

Io fromError(int err) {
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) return {Status::WouldBlock};
    if (err == WSAEINPROGRESS) return {Status::InProgress};
    return {err == WSAECONNREFUSED ? Status::Refused : Status::Failed, 0, "socket error " + std::to_string(err)};
}

SOCKET handle(std::intptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

// Winsock counts its users, so every socket may start and end it on its own.
Library::Library() {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);  // a failure shows as the socket() failing next
}
Library::~Library() { ::WSACleanup(); }

std::intptr_t openNonBlocking() {
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return -1;
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        ::closesocket(s);
        return -1;
    }
    return static_cast<std::intptr_t>(s);
}

void close(std::intptr_t s) { ::closesocket(handle(s)); }

Io connectLoopback(std::intptr_t s, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(handle(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {Status::Ok};
    int err = ::WSAGetLastError();
    // A non-blocking connect under way reports "would block" on Windows.
    if (err == WSAEWOULDBLOCK) return {Status::InProgress};
    return fromError(err);
}

Io connectResult(std::intptr_t s) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(handle(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        err = ::WSAGetLastError();
    if (err == 0) return {Status::Ok};
    Io io = fromError(err);
    if (io.status == Status::WouldBlock || io.status == Status::InProgress)
        io = {Status::Failed, 0, "socket error " + std::to_string(err)};
    return io;
}

Io send(std::intptr_t s, const char* data, std::size_t size) {
    int chunk = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
    int n = ::send(handle(s), data, chunk, 0);
    if (n != SOCKET_ERROR) return {Status::Ok, static_cast<std::size_t>(n)};
    return fromError(::WSAGetLastError());
}

Io recv(std::intptr_t s, char* data, std::size_t size) {
    int n = ::recv(handle(s), data, static_cast<int>(size), 0);
    if (n != SOCKET_ERROR) return {Status::Ok, static_cast<std::size_t>(n)};
    return fromError(::WSAGetLastError());
}

bool poll(std::intptr_t s, bool forWrite, int ms) {
    // A refused connect is reported in the exception set, not as writable.
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(handle(s), &ready);
    FD_SET(handle(s), &failed);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &tv) > 0;
}

}  // namespace corvalet::platform::detail::sock
