#pragma once
// A blocking TCP connection to a port on 127.0.0.1 whose every wait ends at a deadline or soon
// after a Context ends. The socket layer of the loopback HTTP client, one file per platform.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/http_client.h"

namespace corvalet::platform::detail {

// The operating system's socket calls, one file per platform. A socket is an intptr_t; -1 is none.
namespace sock {
enum class Status { Ok, WouldBlock, InProgress, Refused, Failed };
struct Io {
    Status status;
    std::size_t bytes = 0;
    std::string error;  // the system's text when status is Failed or Refused
};
// Starts the system's socket library for the life of the object (Windows needs it).
struct Library {
    Library();
    ~Library();
};
std::intptr_t openNonBlocking();
void close(std::intptr_t s);
Io connectLoopback(std::intptr_t s, std::uint16_t port);
// The outcome of a connect that was in progress once the socket became writable.
Io connectResult(std::intptr_t s);
Io send(std::intptr_t s, const char* data, std::size_t size);
Io recv(std::intptr_t s, char* data, std::size_t size);
// Waits up to ms for readability (or writability); true when ready, failed or closed.
bool poll(std::intptr_t s, bool forWrite, int ms);
}  // namespace sock

class LoopbackSocket {
public:
    using Clock = base::Context::Clock;

    LoopbackSocket();
    ~LoopbackSocket();
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // Connects to 127.0.0.1:port. A refusal is a Connect failure that never reached the server.
    std::expected<void, HttpFailure> connect(const base::Context& ctx, std::uint16_t port, Clock::time_point deadline);
    std::expected<void, HttpFailure> sendAll(const base::Context& ctx, std::string_view data,
                                             Clock::time_point deadline);
    // Appends what arrives next to out; zero bytes appended means the peer closed its side.
    std::expected<std::size_t, HttpFailure> receive(const base::Context& ctx, std::string& out,
                                                    Clock::time_point deadline);

private:
    enum class Wait { Read, Write };
    // Waits until the socket is ready or fails with Timeout or Cancelled. The wait is cut into
    // short slices so that a cancelled Context is noticed without a second wake-up channel,
    // which Windows sockets lack.
    std::expected<void, HttpFailure> waitReady(const base::Context& ctx, Wait what, Clock::time_point deadline);

    sock::Library library_;
    std::intptr_t fd_ = -1;
    bool connected_ = false;
};

}  // namespace corvalet::platform::detail
