#pragma once
// Closing the running desktop client before its files are replaced or removed.

#include <string>

#include "base/error.h"

namespace corvalet::setuphelper {

// Whether a process runs whose image is the given executable.
bool clientRunning(const std::string& exePath);

// Asks every process whose image is the given executable to quit (WM_CLOSE to its top-level
// windows, as a user closing the window does, so that it runs its normal shut-down) and waits up
// to the given time for all of them to end. Fails when one is still running then; succeeds at
// once when none runs.
base::Status closeClient(const std::string& exePath, unsigned long timeoutMs);

}  // namespace corvalet::setuphelper
