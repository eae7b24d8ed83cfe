/*
 * Counts the calls in flight and lets a shutdown wait for them within time limits. Entering and
 * closing take the same mutex, so a call is either counted before the close or refused after it.
 * Destroying a Pass lowers the count, and reaching zero wakes the waiters. Draining closes first,
 * waits, cancels, then waits again.
 */
#include "base/call_gate.h"

#include <condition_variable>
#include <mutex>

namespace corvalet::base {

struct CallGate::Counter {
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    std::size_t running = 0;
    bool closed = false;
};

// Leaves the moved-from Pass with a null counter, which its destructor skips, so one call is
// subtracted only once.
CallGate::Pass::Pass(Pass&& other) noexcept : counter_(std::move(other.counter_)) {}

CallGate::Pass::~Pass() {
    if (!counter_) return;
    std::lock_guard lock(counter_->mu);
    if (--counter_->running == 0) counter_->idle.notify_all();
}

CallGate::CallGate() : counter_(std::make_shared<Counter>()) {}

std::optional<CallGate::Pass> CallGate::enter() {
    std::lock_guard lock(counter_->mu);
    if (counter_->closed) return std::nullopt;
    ++counter_->running;
    return Pass(counter_);
}

void CallGate::close() {
    std::lock_guard lock(counter_->mu);
    counter_->closed = true;
}

std::size_t CallGate::running() const {
    std::lock_guard lock(counter_->mu);
    return counter_->running;
}

bool CallGate::waitIdle(Duration within) const {
    std::unique_lock lock(counter_->mu);
    return counter_->idle.wait_for(lock, within, [this] { return counter_->running == 0; });
}

bool CallGate::waitIdleTurning(Duration within, const std::function<void()>& between) const {
    if (!between) return waitIdle(within);
    // Short waits, so that work the calls queued for the caller's thread gets done in between.
    constexpr Duration kSlice = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        between();
        const auto left = deadline - std::chrono::steady_clock::now();
        // between has just run, so even a zero limit gives it one turn before the count decides.
        if (left <= Duration::zero()) return running() == 0;
        if (waitIdle(left < kSlice ? left : kSlice)) return true;
    }
}

std::size_t CallGate::closeAndDrain(const std::function<void()>& cancelCalls, CallDrainTimes times,
                                    const std::function<void()>& between) {
    close();
    if (waitIdleTurning(times.grace, between)) return 0;
    if (cancelCalls) cancelCalls();
    waitIdleTurning(times.afterCancel, between);
    // Counted afresh, since a call may still end after the wait timed out.
    return running();
}

}  // namespace corvalet::base
