/*
 * Keeps one shared state per context: the ended flag, an optional deadline and the callbacks to
 * run at the end. A child registers a callback with its parent that ends the child; the child
 * holds its parent strongly, while that callback holds the child weakly, so no ownership cycle
 * forms. A passed deadline takes effect when done(), deadlineExceeded(), onDone() or waitFor()
 * notices it, and the callbacks then run on the noticing thread.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvalet::base {

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    bool timedOut = false;
    std::optional<Clock::time_point> deadline;
    std::map<CallbackId, std::function<void()>> callbacks;
    // Starts at 1 because 0 means no callback: onDone returns 0 when it has run fn at once.
    CallbackId nextId = 1;
    std::shared_ptr<State> parent;
    CallbackId parentCallback = 0;

    // The callback being run by end(), and on which thread, so that removeCallback can wait
    // for it: whoever removes a callback may free what it uses right after.
    CallbackId running = 0;
    std::thread::id runningOn;
    std::condition_variable ran;

    // Marks the state ended and runs its callbacks one at a time, each taken out of the map
    // under the lock; returns false when it had ended already.
    bool end(bool byDeadline) {
        {
            std::lock_guard lock(mu);
            // Only the first caller gets past this, so the first cause to arrive fixes timedOut
            // for good.
            if (cancelled) return false;
            cancelled = true;
            timedOut = byDeadline;
        }
        cv.notify_all();
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mu);
                if (callbacks.empty()) break;
                auto first = callbacks.begin();
                running = first->first;
                runningOn = std::this_thread::get_id();
                fn = std::move(first->second);
                callbacks.erase(first);
            }
            // Runs with mu released. A child's callback may drop the last reference to that child,
            // whose destructor then locks this same mutex.
            fn();
            {
                std::lock_guard lock(mu);
                running = 0;
            }
            ran.notify_all();
        }
        return true;
    }

    // Ends the state when its deadline has passed. Called from every observer, so that no
    // timer thread is needed.
    bool checkDeadline() {
        std::optional<Clock::time_point> d;
        {
            std::lock_guard lock(mu);
            if (cancelled) return true;
            d = deadline;
        }
        // Works on the copy taken under the lock, because end() locks mu itself and the mutex is
        // not recursive.
        if (d && Clock::now() >= *d) {
            end(true);
            return true;
        }
        return false;
    }

    ~State() {
        if (parent && parentCallback) {
            std::lock_guard lock(parent->mu);
            parent->callbacks.erase(parentCallback);
        }
    }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel(const Context& parent) {
    auto child = std::make_shared<State>();
    child->parent = parent.state_;
    {
        std::lock_guard lock(parent.state_->mu);
        child->deadline = parent.state_->deadline;
    }
    std::weak_ptr<State> weak = child;
    auto id = parent.onDone([weak] {
        if (auto s = weak.lock()) s->end(false);
    });
    child->parentCallback = id;
    if (parent.done()) child->end(parent.deadlineExceeded());
    return Context(child);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
    Context child = withCancel(parent);
    {
        std::lock_guard lock(child.state_->mu);
        // Only ever moves the deadline earlier: under a parent due in 5 s, a child asking for 10 s
        // keeps 5 s and one asking for 2 s gets 2 s.
        if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
    }
    return child;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
}

void Context::cancel() const { state_->end(false); }

bool Context::done() const { return state_->checkDeadline(); }

bool Context::deadlineExceeded() const {
    state_->checkDeadline();
    std::lock_guard lock(state_->mu);
    return state_->cancelled && state_->timedOut;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

bool Context::waitFor(Clock::duration duration) const {
    auto until = Clock::now() + duration;
    std::unique_lock lock(state_->mu);
    while (!state_->cancelled) {
        auto wakeAt = until;
        // On a tie the deadline wins, so a wait that finishes exactly on it reports the context as
        // ended.
        bool deadlineFirst = state_->deadline && *state_->deadline <= until;
        if (deadlineFirst) wakeAt = *state_->deadline;
        if (state_->cv.wait_until(lock, wakeAt) == std::cv_status::timeout || Clock::now() >= wakeAt) {
            // Woken before the time was up: go round again, where the loop condition tells a
            // cancel from a spurious wake-up.
            if (Clock::now() < wakeAt) continue;
            if (!deadlineFirst) return state_->cancelled;
            // end() needs mu, so it is released first. Another thread may end the state in
            // between; its cause then stands and the answer is still true.
            lock.unlock();
            state_->end(true);
            return true;
        }
    }
    return true;
}

void Context::wait() const {
    // waitFor adds its duration to the current time, so an enormous one could overflow; day-long
    // pieces avoid that.
    while (!waitFor(std::chrono::hours(24))) {
    }
}

Context::CallbackId Context::onDone(std::function<void()> fn) const {
    state_->checkDeadline();
    {
        std::lock_guard lock(state_->mu);
        // Checked and inserted under one lock: either end() finds the callback in its loop, or the
        // flag is already set and fn runs below on the caller's thread.
        if (!state_->cancelled) {
            CallbackId id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::removeCallback(CallbackId id) const {
    std::unique_lock lock(state_->mu);
    state_->callbacks.erase(id);
    // A callback already running finishes first (unless it removes itself).
    state_->ran.wait(
        lock, [&] { return id == 0 || state_->running != id || state_->runningOn == std::this_thread::get_id(); });
}

}  // namespace corvalet::base
