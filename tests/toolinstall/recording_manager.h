/*
 * Routes a Manager's runs to a Native installer and appends the Progress records it emits to a
 * list under a mutex, which records() copies out.
 */
#pragma once
// An install manager running a Native installer, keeping every record it publishes.

#include <mutex>
#include <vector>

#include "toolinstall/manager.h"
#include "toolinstall/native.h"

namespace corvalet::toolinstall::test {

struct RecordingManager {
    Manager m;
    std::mutex mu;
    std::vector<Progress> seen;

    // Run captures n by reference and Emit captures this, so n must outlive this object.
    explicit RecordingManager(Native& n) {
        m.Run = [&n](const base::Context& token, const std::string& tool, const std::string& version,
                     const ProgressFn& p) { return n.Install(token, tool, version, p); };
        m.Emit = [this](const Progress& p) {
            std::lock_guard lock(mu);
            seen.push_back(p);
        };
    }

    std::vector<Progress> records() {
        std::lock_guard lock(mu);
        return seen;
    }
};

}  // namespace corvalet::toolinstall::test
