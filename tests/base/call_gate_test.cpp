/*
 * Checks the gate that counts calls in flight and lets a closing owner wait for them. A call is
 * counted for as long as the pass from enter is held. The threaded tests create the pass in the
 * lambda's capture, so the call is counted before its thread starts and released when the thread's
 * closure is destroyed. closeAndDrain waits out the grace time, cancels what remains, waits again
 * and returns the number of calls still running.
 */
#include "base/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"

namespace corvalet::base {
namespace {

using namespace std::chrono_literals;

// Generous bounds: the tests check what happens, never how fast.
constexpr CallDrainTimes kLong{.grace = 20s, .afterCancel = 20s};

TEST(CallGate, CountsRunningCallsAndRefusesNewOnesOnceClosed) {
    CallGate gate;
    auto first = gate.enter();
    auto second = gate.enter();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(gate.running(), 2u);
    gate.close();
    EXPECT_FALSE(gate.enter());
    second.reset();
    EXPECT_EQ(gate.running(), 1u);
    first.reset();
    EXPECT_EQ(gate.running(), 0u);
    EXPECT_TRUE(gate.waitIdle(0s));
}

TEST(CallGate, DrainWaitsForACallInFlightWithoutCancellingIt) {
    CallGate gate;
    std::promise<void> entered;
    std::atomic<bool> finished = false;
    std::thread call([pass = gate.enter(), &entered, &finished] {
        entered.set_value();
        std::this_thread::sleep_for(200ms);  // the second step of a change
        finished = true;
    });
    // Makes sure the call is inside its body when the drain begins. The flag is set before the
    // pass is released, so a drain that returns 0 must find it true.
    entered.get_future().wait();
    bool cancelled = false;
    EXPECT_EQ(gate.closeAndDrain([&] { cancelled = true; }, kLong), 0u);
    EXPECT_TRUE(finished) << "the drain returned before the call ended";
    EXPECT_FALSE(cancelled) << "a call that ends in time is not cancelled";
    call.join();
}

TEST(CallGate, ACallThatOutlastsTheGraceIsCancelledThroughItsContext) {
    CallGate gate;
    Context calls = Context::withCancel(Context::background());
    std::atomic<bool> sawCancel = false;
    std::thread call([pass = gate.enter(), calls, &sawCancel] {
        calls.wait();  // an install: runs until cancelled
        sawCancel = true;
    });
    // The call cannot end within the 50 ms grace, so the cancel callback runs; the call then wakes
    // and leaves during the second wait, giving 0.
    EXPECT_EQ(gate.closeAndDrain([&] { calls.cancel(); }, {.grace = 50ms, .afterCancel = 20s}), 0u);
    EXPECT_TRUE(sawCancel);
    call.join();
}

TEST(CallGate, ACallThatIgnoresCancellationIsLeftRunningAndCounted) {
    CallGate gate;
    std::promise<void> release;
    std::thread call([pass = gate.enter(), done = release.get_future()]() mutable { done.wait(); });
    // Both 20 ms waits run out while the call is blocked, hence 1. An empty cancel callback is
    // accepted.
    EXPECT_EQ(gate.closeAndDrain({}, {.grace = 20ms, .afterCancel = 20ms}), 1u);
    // Must come before the join, which would otherwise wait forever.
    release.set_value();
    call.join();
    EXPECT_EQ(gate.running(), 0u);
}

// A call that needs the draining thread (a GTK call posted to the UI thread) still completes,
// because the drain keeps that thread's work going between its waits.
TEST(CallGate, DrainRunsTheCallersWorkBetweenWaits) {
    CallGate gate;
    std::promise<void> uiJob;
    std::atomic<bool> jobPosted = false;
    std::atomic<bool> finished = false;
    std::thread call([pass = gate.enter(), job = uiJob.get_future(), &jobPosted, &finished]() mutable {
        jobPosted = true;
        job.wait();
        finished = true;
    });
    bool ran = false;
    auto between = [&] {
        // The drain may call this many times, but a promise can be set only once, so the flag
        // guards the second call.
        if (jobPosted && !ran) {
            ran = true;
            uiJob.set_value();
        }
    };
    EXPECT_EQ(gate.closeAndDrain({}, kLong, between), 0u);
    EXPECT_TRUE(finished);
    call.join();
}

}  // namespace
}  // namespace corvalet::base
