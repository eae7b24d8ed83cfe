/*
 * Checks how contexts end, by cancel or by deadline, and who learns of it: waiters, child contexts
 * and registered callbacks. An end travels down from parent to child and not upwards. Tests that
 * need a wait or a callback to overlap with a cancel use a second thread and atomic flags.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvalet::base {
namespace {
using namespace std::chrono_literals;

TEST(Context, CancelWakesAWaiterAndReachesChildren) {
    auto root = Context::background();
    auto parent = Context::withCancel(root);
    auto child = Context::withCancel(parent);
    std::atomic<bool> woke = false;
    std::thread waiter([&] {
        child.wait();
        woke = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke);
    parent.cancel();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(child.done());
    // The child is done through cancellation, so it must not look like a timeout; callers can tell
    // the two apart.
    EXPECT_FALSE(child.deadlineExceeded());
    EXPECT_FALSE(root.done()) << "cancelling a child must not end its parent";
}

TEST(Context, DeadlineEndsAWait) {
    auto ctx = Context::withTimeout(Context::background(), 30ms);
    EXPECT_FALSE(ctx.done());
    // True means the context ended within the given time. Here the 30 ms deadline comes long
    // before the 10 s limit.
    EXPECT_TRUE(ctx.waitFor(10s));
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(ctx.deadlineExceeded());
}

TEST(Context, WaitForReturnsFalseWhenTheTimeRunsOutFirst) {
    auto ctx = Context::withCancel(Context::background());
    EXPECT_FALSE(ctx.waitFor(5ms));
    EXPECT_FALSE(ctx.done());
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
    auto parent = Context::withTimeout(Context::background(), 20ms);
    auto child = Context::withTimeout(parent, 1h);
    ASSERT_TRUE(child.deadline());
    // The child asked for an hour but is held to its parent's 20 ms, so the wait below ends early.
    EXPECT_LE(*child.deadline(), *parent.deadline());
    EXPECT_TRUE(child.waitFor(10s));
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
    auto ctx = Context::withCancel(Context::background());
    int ran = 0, removed = 0;
    ctx.onDone([&] { ++ran; });
    auto id = ctx.onDone([&] { ++removed; });
    ctx.removeCallback(id);
    ctx.cancel();
    // The second cancel must change nothing, which is why the counter stays at 1.
    ctx.cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(removed, 0);
    int late = 0;
    ctx.onDone([&] { ++late; });
    EXPECT_EQ(late, 1) << "a callback added after the end runs at once";
}

TEST(Context, RemovingARunningCallbackWaitsForIt) {
    // Whoever removes a callback may free what it uses right after: the removal must not return
    // while the callback still runs on the thread that ended the context.
    auto ctx = Context::withCancel(Context::background());
    std::atomic<bool> entered{false}, finished{false};
    auto id = ctx.onDone([&] {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
    });
    std::thread canceller([&] { ctx.cancel(); });
    while (!entered) std::this_thread::yield();
    // The spin above guarantees the callback is already in its 300 ms sleep, so this removal has
    // to block until the flag is set.
    ctx.removeCallback(id);
    EXPECT_TRUE(finished) << "removeCallback returned while the callback was still running";
    canceller.join();

    // A callback that removes itself does not wait for itself.
    auto other = Context::withCancel(Context::background());
    // Declared ahead of the callback and captured by reference, because the id is known only once
    // onDone has returned. The callback reads it later, during cancel.
    Context::CallbackId self = 0;
    int ran = 0;
    self = other.onDone([&] {
        ++ran;
        other.removeCallback(self);
    });
    other.cancel();
    EXPECT_EQ(ran, 1);
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
    auto parent = Context::withCancel(Context::background());
    parent.cancel();
    // The parent ended before the child existed, so the child must pick up that state on creation;
    // no later signal would reach it.
    EXPECT_TRUE(Context::withCancel(parent).done());
}

}  // namespace
}  // namespace corvalet::base
