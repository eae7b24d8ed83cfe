// The guard's special members, shared by both platforms: what a Handle holds and how it closes
// live in guard_linux.cpp and guard_windows.cpp.

#include "selfupdate/guard.h"

namespace corvalet::selfupdate {

InstallerGuard::InstallerGuard() = default;
InstallerGuard::InstallerGuard(HandlePtr handle) : handle_(std::move(handle)) {}
InstallerGuard::InstallerGuard(InstallerGuard&&) noexcept = default;
InstallerGuard& InstallerGuard::operator=(InstallerGuard&&) noexcept = default;
InstallerGuard::~InstallerGuard() = default;
void InstallerGuard::Close() { handle_.reset(); }

}  // namespace corvalet::selfupdate
