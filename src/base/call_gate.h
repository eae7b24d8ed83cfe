#pragma once
// The calls a shell is running for the page, counted so that the end of the application can wait
// for them. Every call holds a Pass while it runs; once the gate is closed no new Pass is given,
// and draining waits a bounded time for the running ones, cancels their context, and waits a
// little more. A multi-step change (tool file, record, state) in flight thus finishes before the
// process ends, and a call that would run for minutes (an install) is cut through its context.
//
// Passes share the gate's counter, so a call thread that outlives a timed-out drain never touches
// freed memory.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace corvalet::base {

// How long the end of the application waits for the calls in flight.
struct CallDrainTimes {
    std::chrono::steady_clock::duration grace = std::chrono::seconds(3);        // before their context is cancelled
    std::chrono::steady_clock::duration afterCancel = std::chrono::seconds(2);  // for the cancelled ones to return
};

class CallGate {
    struct Counter;

public:
    // Proof that one call is running; the call has ended when its Pass is destroyed.
    class Pass {
    public:
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass();

    private:
        friend class CallGate;
        explicit Pass(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}
        std::shared_ptr<Counter> counter_;
    };

    using Duration = std::chrono::steady_clock::duration;

    CallGate();

    // A Pass for one new call, or nothing once the gate is closed.
    std::optional<Pass> enter();
    // Refuses every later call; running calls go on.
    void close();
    std::size_t running() const;
    // Waits until no call runs or the time has passed; true when none runs.
    bool waitIdle(Duration within) const;

    // Closes the gate and waits up to times.grace for the running calls; when some still run,
    // runs cancelCalls and waits up to times.afterCancel more. `between`, when set, runs between short waits: a shell
    // whose calls need its UI thread keeps that thread's loop turning there. Returns the number
    // of calls still running at the end.
    std::size_t closeAndDrain(const std::function<void()>& cancelCalls, CallDrainTimes times = {},
                              const std::function<void()>& between = {});

private:
    bool waitIdleTurning(Duration within, const std::function<void()>& between) const;
    std::shared_ptr<Counter> counter_;
};

}  // namespace corvalet::base
