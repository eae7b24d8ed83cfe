#pragma once
// The hand-over to the setup program. Between the digest check and the start, nothing may swap
// or change the file: the guard holds the checked bytes so that what starts is what was checked,
// and StartInstaller keeps it for the rest of the process while the client shuts down.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "selfupdate/records.h"

namespace corvalet::selfupdate {

inline constexpr const char* kInstallerTampered = "安装包校验失败（文件缺失或被改动），已删除，没有启动安装";
// The kind of the error above: the caller forgets the pending update when it sees it.
inline constexpr base::ErrorKind kInstallerTamperedKind{"installer tampered"};
inline base::Error installerTampered() { return base::Error(kInstallerTampered, kInstallerTamperedKind); }
inline constexpr const char* kNoPendingUpdate = "没有已下载的更新";

// The setup program's arguments, in this order.
const std::vector<std::string>& installerArguments();

class InstallerGuard {
public:
    struct Handle;  // the system's open handles, per platform
    // Closes a Handle; defined beside it in each platform's file, so that the special members
    // below (guard.cpp) need not see what a Handle holds.
    struct HandleDeleter {
        void operator()(Handle* handle) const;
    };
    using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

    InstallerGuard();
    explicit InstallerGuard(HandlePtr handle);
    InstallerGuard(InstallerGuard&&) noexcept;
    InstallerGuard& operator=(InstallerGuard&&) noexcept;
    ~InstallerGuard();

    // The program path to start: the checked bytes themselves (on Linux a sealed in-memory copy
    // named through /proc/self/fd), so that a later change of the file on disk does not matter.
    std::string programPath() const;
    // Releases the handles; harmless when called twice or on an empty guard.
    void Close();
    bool isOpen() const { return handle_ != nullptr; }

private:
    HandlePtr handle_;
};

// Opens the setup program without following links, checks that it is a plain file (on Linux also
// owned by this user) and that its bytes have the digest, and holds them. A missing file, a link
// or anything but a plain file fails with installerTampered() like a wrong digest.
base::Result<InstallerGuard> OpenInstallerGuard(const std::filesystem::path& path, const std::string& digest);

using InstallerStarter = std::function<base::Status(const std::string& program, const std::vector<std::string>& args)>;

// Checks the pending setup program through the guard and starts it with installerArguments().
// A missing or changed file is deleted and reported as installerTampered(). On success the guard
// stays open until the process ends.
base::Status StartInstaller(const std::optional<Pending>& pending, const InstallerStarter& starter);

// How many guards the process holds after successful starts (for tests).
std::size_t heldGuardCount();

}  // namespace corvalet::selfupdate
