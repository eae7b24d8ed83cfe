/*
 * Waits on one condition variable for whichever comes first, the process's end or the token's;
 * each source sets its own flag in state that the token's callback shares.
 */
#include "toolinstall/exit_watch.h"

namespace corvalet::toolinstall {

void ExitWatch::markExited() {
    std::lock_guard lock(state_->mu);
    state_->exited = true;
    state_->cv.notify_all();
}

ProcessStop ExitWatch::wait(const base::Context& token) {
    // The callback holds its own reference to the state, so the mutex it locks exists however late
    // it runs.
    auto cb = token.onDone([state = state_] {
        std::lock_guard lock(state->mu);
        state->woken = true;
        state->cv.notify_all();
    });
    ProcessStop stop = ProcessStop::Exited;
    for (;;) {
        {
            std::lock_guard lock(state_->mu);
            // Looked at before the token, so a process already seen to have ended counts as Exited
            // even when the token has ended too.
            if (state_->exited) break;
        }
        // Asked without the lock held: noticing the deadline runs the callback above.
        if (token.done()) {
            stop = token.deadlineExceeded() ? ProcessStop::TimedOut : ProcessStop::Cancelled;
            break;
        }
        std::unique_lock lock(state_->mu);
        auto ready = [this] { return state_->exited || state_->woken; };
        if (auto deadline = token.deadline()) {
            state_->cv.wait_until(lock, *deadline, ready);
        } else {
            state_->cv.wait(lock, ready);
        }
    }
    token.removeCallback(cb);
    return stop;
}

}  // namespace corvalet::toolinstall
