// Starting the checked setup program and keeping its guard for the rest of the process.

#include <mutex>

#include "base/path_text.h"
#include "selfupdate/guard.h"

namespace corvalet::selfupdate {

namespace {

// Guards of started setup programs: open until the process ends, so that nothing rewrites the
// file while the setup program starts and the client shuts down.
struct HeldGuards {
    std::mutex mu;
    std::vector<InstallerGuard> guards;
};

HeldGuards& heldGuards() {
    static auto* held = new HeldGuards();  // never destroyed: the guards must outlive every thread
    return *held;
}

}  // namespace

const std::vector<std::string>& installerArguments() {
    static const std::vector<std::string> args = {"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                                                  "/CVRELAUNCH=1"};
    return args;
}

base::Status StartInstaller(const std::optional<Pending>& pending, const InstallerStarter& starter) {
    if (!pending) return base::fail(kNoPendingUpdate);
    const std::filesystem::path path = base::pathFromUtf8(pending->Path);
    auto guard = OpenInstallerGuard(path, pending->SHA256);
    if (!guard) {
        const base::Error& error = guard.error();
        if (error.is(kInstallerTamperedKind)) {
            std::error_code ec;
            std::filesystem::remove(path, ec);  // a file that cannot be deleted fails its check again next time
        }
        return base::fail(error);
    }
    if (auto started = starter(guard->programPath(), installerArguments()); !started) {
        guard->Close();
        return started;
    }
    auto& held = heldGuards();
    std::lock_guard lock(held.mu);
    held.guards.push_back(std::move(*guard));
    return {};
}

std::size_t heldGuardCount() {
    auto& held = heldGuards();
    std::lock_guard lock(held.mu);
    return held.guards.size();
}

}  // namespace corvalet::selfupdate
