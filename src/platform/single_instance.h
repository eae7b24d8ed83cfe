#pragma once
// At most one desktop client per user. The first launch holds the lock and listens; a later
// launch hands its arguments and working folder to the first and is told to end.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvalet::platform {

struct SecondInstance {
    std::vector<std::string> args;
    std::string workingDir;
};

class SingleInstanceLock {
public:
    virtual ~SingleInstanceLock() = default;
};

struct SingleInstanceResult {
    // Held by the first instance for its whole life; empty in a second instance.
    std::unique_ptr<SingleInstanceLock> lock;
    // True when another instance runs and has been handed this launch: end now.
    bool handedOver = false;
    // True when another instance holds the lock but never took this launch. This launch must end
    // too (two clients on one data folder would write the same files), but it has failed and
    // must say so instead of vanishing as if the first window had come up.
    bool firstInstanceSilent = false;
    // Non-empty when the lock's name is taken by another account (Windows: a mutex of our name
    // that another account made, which only our own account should be able to): that account's
    // name, its SID, or "未知账户" when it cannot be read. This launch must end too, and say who
    // holds the name.
    std::string heldByOtherAccount;
};

struct SingleInstanceOptions {
    // How long either side waits for the other to read or write before it gives up on the
    // connection, so that a stuck or silent peer cannot hang a launch or the hand-over listener.
    std::chrono::milliseconds ioTimeout{2000};
    // How long a later launch keeps trying to reach the first one, which may still be starting
    // its listener, before it reports the first instance as silent.
    std::chrono::milliseconds handOverPatience{5000};
};

// `id` names the lock ("com.corvalet.desktop"); `runtimeDir` is where the lock and socket live.
// The folder must belong to the user and be closed to everyone else; the lock file must not be
// a link; a launch is handed over only between processes of the same user.
// `onSecond` runs on a background thread of the first instance for each later launch.
base::Result<SingleInstanceResult> acquireSingleInstance(const std::string& id, const std::filesystem::path& runtimeDir,
                                                         const SecondInstance& self,
                                                         std::function<void(const SecondInstance&)> onSecond,
                                                         const SingleInstanceOptions& options = {});

// $XDG_RUNTIME_DIR when set to a folder of the user that is closed to others, else the given
// fallback (the data folder).
std::filesystem::path singleInstanceDir(const std::filesystem::path& fallback);

}  // namespace corvalet::platform
