#pragma once
// The local download relay: a small HTTP server on 127.0.0.1 that the rewritten install script
// downloads from. It forwards each request to the mirror with the ticket in the path, retries
// failed requests with back-off, buffers small files whole, and resumes large downloads from
// the exact byte where they broke off, so that the script sees one uninterrupted response.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace corvalet::toolinstall {

struct RelayTuning {
    using Duration = std::chrono::steady_clock::duration;
    Duration Stall{};                        // default 30 s
    Duration ProgressEvery{};                // default 5 s
    int MaxResumes = 0;                      // default 12
    long long SmallLimit = 0;                // default 2 MiB
    int Attempts = 0;                        // default 3
    std::function<Duration(int n)> Backoff;  // default 1 s × 2^min(max(n−1,0),4), at most 10 s
    // Longest time a whole request (line, headers and body) may take to arrive from its first
    // byte, and longest time a new connection may wait before its first request begins; a
    // connection that passes either is closed without an answer. Default 30 s.
    Duration RequestRead{};
    // Most script connections open at once. A further one takes the place of the connection
    // that has waited longest for a request; when every connection is busy with a request, it
    // waits for one to end. Default 16.
    int MaxConnections = 0;

    RelayTuning withDefaults() const;
};

// The relay's progress figure: MiB with one decimal below a 10 MiB total, whole MiB above.
std::string mbText(long long bytes, bool decimals);

class Relay {
public:
    using Note = std::function<void(const std::string& message, bool progress)>;
    using Scrub = std::function<std::string(const std::string&)>;

    // Listens on 127.0.0.1 with a port the system picks and starts serving.
    static base::Result<std::unique_ptr<Relay>> start(const base::Context& token, std::string prefix,
                                                      std::string upstream,
                                                      std::optional<platform::HttpClientOptions> templateClient,
                                                      Note note, Scrub scrub, RelayTuning tune);
    ~Relay();

    // "http://127.0.0.1:PORT/SECRET": the secret is a random path element of this relay that
    // every request must begin with, so that other local programs cannot use the relay (and
    // the ticket behind it); any other path is answered 404.
    std::string BaseURL() const;
    // Refuses new requests, cancels those in flight and waits for them.
    void Close();

    struct Impl;

private:
    explicit Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvalet::toolinstall
