#pragma once
// Cancellation and deadlines in one value. A Context is cheap to copy; copies share one state.
// A child made from a parent ends when the parent ends, and can also be cancelled or time out
// on its own without touching the parent.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvalet::base {

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that never ends.
    static Context background();

    // A child that ends with its parent or when cancel() is called on it.
    static Context withCancel(const Context& parent);
    // A child that also ends at the deadline.
    static Context withDeadline(const Context& parent, Clock::time_point deadline);
    static Context withTimeout(const Context& parent, Clock::duration timeout);

    void cancel() const;
    bool done() const;
    // True when it ended because its deadline passed rather than by a cancel.
    bool deadlineExceeded() const;
    std::optional<Clock::time_point> deadline() const;

    // Waits for the duration or until the context ends, whichever comes first.
    // Returns true when the context ended.
    bool waitFor(Clock::duration duration) const;
    // Waits until the context ends.
    void wait() const;

    // Calls fn once when the context ends (at once when it has already ended).
    // The returned id removes it again: once removeCallback has returned, fn is neither running
    // nor will it run, so what it uses may be freed. fn runs without any lock of the context
    // held; it must not wait for a thread that is removing it.
    using CallbackId = std::uint64_t;
    CallbackId onDone(std::function<void()> fn) const;
    void removeCallback(CallbackId id) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace corvalet::base
