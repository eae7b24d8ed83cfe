#pragma once
// The ticket's proxy: the forward proxy that the Claude Code installer's programs use through
// HTTPS_PROXY. It speaks TLS (plain HTTP with --plain), takes the ticket as basic proxy
// credentials, and opens CONNECT tunnels; every tunnel ends on loopback: to a port of 127.0.0.1,
// or, for the vendors' host names, to the vendors' stand-in. Any other host is refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/test_pki.h"

namespace corvalet::sim {

class SimState;

class MirrorProxy {
public:
    // Where a tunnel to host:port goes on loopback; nothing refuses it.
    using Route = std::function<std::optional<std::uint16_t>(const std::string& host, std::uint16_t port)>;

    // Listens at once on 127.0.0.1 with a free port; throws std::runtime_error when it cannot.
    MirrorProxy(SimState& sim, std::optional<testing::TlsIdentity> tls, Route route);
    ~MirrorProxy();
    MirrorProxy(const MirrorProxy&) = delete;
    MirrorProxy& operator=(const MirrorProxy&) = delete;

    // "https://127.0.0.1:PORT" (or http:// without TLS).
    std::string url() const;
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvalet::sim
