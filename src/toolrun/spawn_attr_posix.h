#pragma once
// Spawn attributes for a child that must not inherit how this process handles signals: every
// signal at its default and none blocked (the client blocks some in all threads, and corvalet-term
// ignores the interrupt while a tool runs).

#include <signal.h>
#include <spawn.h>

namespace corvalet::toolrun {

class CleanSignalsAttr {
public:
    explicit CleanSignalsAttr(short extraFlags = 0) {
        posix_spawnattr_init(&attr_);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_,
                                 static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
    }
    ~CleanSignalsAttr() { posix_spawnattr_destroy(&attr_); }
    CleanSignalsAttr(const CleanSignalsAttr&) = delete;
    CleanSignalsAttr& operator=(const CleanSignalsAttr&) = delete;

    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace corvalet::toolrun
