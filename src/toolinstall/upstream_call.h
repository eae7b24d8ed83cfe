#pragma once
// One request from the relay to the mirror, read piece by piece. The transfer runs on its own
// thread and hands its pieces over through a small bounded queue, so a file of any size passes
// with bounded memory, and every wait (for the headers, for each piece) is limited by the stall
// time: a mirror that stops sending is given up instead of hanging the install script.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/http_client.h"

namespace corvalet::toolinstall {

class UpstreamCall {
public:
    // Sends the request and waits for the status and headers, at most `stall`. Fails with the
    // transport's error, or with `stalled()` set when nothing came in time.
    static std::unique_ptr<UpstreamCall> start(const base::Context& token, std::shared_ptr<platform::HttpClient> client,
                                               platform::HttpRequest request,
                                               std::chrono::steady_clock::duration stall);
    ~UpstreamCall();

    // The status and headers arrived (the body may still break later).
    bool ok();
    // Why the call failed; only meaningful after ok() was false or read() gave Error.
    platform::HttpFailure failure();
    bool stalled();
    // Status and headers (body empty).
    const platform::HttpResponse& head() const { return head_; }
    // The announced length; negative when unknown.
    long long length() const;

    enum class Read { Data, End, Error };
    // Appends up to `max` bytes to out. Error: failure() / stalled() tell why.
    Read read(std::string& out, std::size_t max);
    // Stops the transfer and waits for its thread.
    void close();

private:
    UpstreamCall() = default;
    bool waitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);

    base::Context ctx_ = base::Context::background();
    std::chrono::steady_clock::duration stall_{};
    std::thread worker_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> pieces_;
    bool headKnown_ = false;  // set once the status and headers are in
    bool finished_ = false;
    bool closing_ = false;
    platform::HttpResponse head_;
    std::optional<platform::HttpFailure> failure_;
    bool stalled_ = false;
};

}  // namespace corvalet::toolinstall
