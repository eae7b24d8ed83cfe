/*
 * Copies each published event into a queue per subscriber, so a slow reader holds up neither the
 * publisher nor other readers. A reader loops on next() until closed(), then unsubscribes. Locks
 * are taken hub first, subscription second; readers waiting for frames take only their own, so the
 * two sides cannot deadlock.
 */
#include "event_hub.h"

#include <algorithm>

namespace corvalet::devhost {

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, wait, [&] { return !frames.empty() || isClosed; });
    if (frames.empty()) return std::nullopt;
    std::string frame = std::move(frames.front());
    frames.pop_front();
    return frame;
}

bool EventHub::Subscription::closed() {
    std::lock_guard lock(mu);
    // Frames queued before the close still count as open, so they are delivered first.
    return isClosed && frames.empty();
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
    auto sub = std::make_shared<Subscription>();
    std::lock_guard lock(mu);
    // The hub never reopens: a late subscriber starts closed, so its next() does not wait out the
    // timeout.
    if (isClosed) sub->isClosed = true;
    subs.push_back(sub);
    return sub;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& sub) {
    std::lock_guard lock(mu);
    subs.erase(std::remove(subs.begin(), subs.end(), sub), subs.end());
}

void EventHub::publish(const std::string& event, const std::string& dataJson) {
    std::string frame = "event: " + event + "\ndata: " + dataJson + "\n\n";
    std::lock_guard lock(mu);
    for (auto& sub : subs) {
        {
            std::lock_guard subLock(sub->mu);
            sub->frames.push_back(frame);
        }
        sub->cv.notify_all();
    }
}

void EventHub::close() {
    std::lock_guard lock(mu);
    isClosed = true;
    for (auto& sub : subs) {
        {
            std::lock_guard subLock(sub->mu);
            sub->isClosed = true;
        }
        sub->cv.notify_all();
    }
}

}  // namespace corvalet::devhost
