// The guard on Linux. There are no share modes that would keep others from writing the file, so
// the check does not rely on the path at all: the file is opened once without following links,
// must be a plain file owned by this user, and its bytes are copied into a sealed in-memory file
// (memfd) whose digest is then checked. The setup program is started from that sealed copy
// through /proc/self/fd. Sealing is preferred over fexecve of the opened file because the owner
// could still rewrite that file in place between the check and the start, and because the
// downloaded file has no execute permission; the sealed copy can no longer change at all, so what
// runs is exactly the bytes that were hashed, whatever happens to the path afterwards.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "selfupdate/digest_text.h"
#include "selfupdate/download.h"
#include "selfupdate/guard.h"

namespace corvalet::selfupdate {

namespace {

constexpr unsigned kMfdExec = 0x0010U;  // MFD_EXEC of newer kernels: executable even where memfds default to no-exec

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

base::Error systemError(const char* op, const std::filesystem::path& path, int err) {
    return base::fileError(op, path, std::error_code(err, std::generic_category()));
}

int makeSealableMemfd() {
    int fd = ::memfd_create("corvalet-setup", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("corvalet-setup", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd;
}

// Copies at most limit + 1 bytes; returns how many were copied.
base::Result<std::uint64_t> copyInto(int from, int to, const std::filesystem::path& path, std::uint64_t limit) {
    std::string buffer(1 << 16, '\0');
    std::uint64_t total = 0;
    while (total <= limit) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(systemError("read", path, errno));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return base::fail(systemError("write", "memfd", errno));
            done += w;
        }
    }
    return total;
}

base::Result<std::string> digestOf(int fd) {
    base::Sha256 hash;
    std::string buffer(1 << 16, '\0');
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(systemError("read", "memfd", errno));
        if (n == 0) break;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        offset += n;
    }
    return finishHex(hash);
}

}  // namespace

struct InstallerGuard::Handle {
    int sealed = -1;  // the sealed copy of the checked bytes
    ~Handle() {
        if (sealed >= 0) ::close(sealed);
    }
};

void InstallerGuard::HandleDeleter::operator()(Handle* handle) const { delete handle; }

std::string InstallerGuard::programPath() const {
    return handle_ ? "/proc/self/fd/" + std::to_string(handle_->sealed) : std::string();
}

base::Result<InstallerGuard> OpenInstallerGuard(const std::filesystem::path& path, const std::string& digest) {
    // O_NONBLOCK: a FIFO put in the file's place must not block the open; it fails the check below.
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) {
        int err = errno;
        // Missing, or a symbolic link in the file's place: both mean the file is not the one downloaded.
        if (err == ENOENT || err == ELOOP) return base::fail(installerTampered());
        return base::fail(systemError("open", path, err));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return base::fail(systemError("stat", path, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return base::fail(installerTampered());
    // Back to blocking reads for a plain file.
    ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

    Fd sealed(makeSealableMemfd());
    if (sealed.fd < 0) return base::fail(systemError("memfd_create", path, errno));
    std::uint64_t copied = CV_TRY(copyInto(file.fd, sealed.fd, path, kMaxInstallerBytes));
    if (copied > kMaxInstallerBytes) return base::fail(installerTampered());
    if (::fcntl(sealed.fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return base::fail(systemError("seal", path, errno));
    // The digest of the sealed copy, read back after sealing: these are the bytes that will run.
    std::string actual = CV_TRY(digestOf(sealed.fd));
    if (!sameDigest(actual, digest)) return base::fail(installerTampered());

    InstallerGuard::HandlePtr handle(new InstallerGuard::Handle());
    handle->sealed = sealed.release();
    return InstallerGuard(std::move(handle));
}

}  // namespace corvalet::selfupdate
