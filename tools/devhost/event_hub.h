#pragma once
// Fans the App's events out to every open Server-Sent Events stream.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvalet::devhost {

class EventHub {
public:
    class Subscription {
    public:
        // The next frame ("event: NAME\ndata: JSON\n\n"), or nothing after the wait ran out or
        // the hub closed (then `closed()` is true).
        std::optional<std::string> next(std::chrono::milliseconds wait);
        bool closed();

    private:
        friend class EventHub;
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::string> frames;
        bool isClosed = false;
    };

    std::shared_ptr<Subscription> subscribe();
    void unsubscribe(const std::shared_ptr<Subscription>& sub);
    void publish(const std::string& event, const std::string& dataJson);
    void close();

private:
    std::mutex mu;
    std::vector<std::shared_ptr<Subscription>> subs;
    bool isClosed = false;
};

}  // namespace corvalet::devhost
