#pragma once
// Waiting for a started process while honouring a token: its cancel and its deadline. A
// deadline has no callback of its own (a context only notices it when asked), so the wait
// itself must be limited by the time left; a cancel wakes it through a callback. The process's
// end is reported by a thread that blocks on the process.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace corvalet::toolinstall {

enum class ProcessStop {
    Exited,     // the process ended first
    Cancelled,  // the token was cancelled first
    TimedOut,   // the token's deadline passed first
};

class ExitWatch {
public:
    // Called once, from the thread that saw the process end.
    void markExited();
    // Blocks until markExited or the token's end, whichever comes first.
    ProcessStop wait(const base::Context& token);

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool exited = false;
        bool woken = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvalet::toolinstall
