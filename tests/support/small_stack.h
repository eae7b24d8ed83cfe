#pragma once
// Runs a piece of code on a thread with a small stack (as the client's own threads may have),
// so that a parser that recurses once per input character fails the test by crashing it
// instead of passing on a big main-thread stack.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace corvalet::testing {

inline void runOnSmallStack(std::size_t stackBytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start a thread");
    pthread_join(thread, nullptr);
}

}  // namespace corvalet::testing
