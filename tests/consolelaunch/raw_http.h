#pragma once
// Plain HTTP/1.1 over a loopback socket, byte for byte, so that tests see exactly what a server
// answers (status line, headers, body) and can send what no ordinary client would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/devhost_process.h"

namespace corvalet::testing {

struct RawResponse {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;

    bool hasHeader(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
    // The value of a header (exact name), empty when absent.
    std::string header(const std::string& name) const {
        auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

inline void sendAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close early; the answer tells what happened
        off += static_cast<std::size_t>(n);
    }
}

// Everything the peer sends until it closes, or until the wait (milliseconds) runs out.
inline std::string readUntilClosed(int fd, int waitMs, bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) {
            if (closed) *closed = false;
            return out;
        }
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

inline RawResponse parseResponse(const std::string& raw) {
    RawResponse r;
    auto end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    return r;
}

inline RawResponse roundTrip(unsigned short port, const std::string& request) {
    int fd = connectLoopback(port);
    sendAll(fd, request);
    std::string raw = readUntilClosed(fd, 60000);
    ::close(fd);
    return parseResponse(raw);
}

// A request with the given method, target, extra header lines (each ending in CRLF) and body.
inline std::string httpRequest(const std::string& method, const std::string& target, const std::string& headers,
                               const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace corvalet::testing
