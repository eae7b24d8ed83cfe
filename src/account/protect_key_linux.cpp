#include "account/protect_key_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/stale_temps.h"
#include "platform/data_dir.h"

namespace corvalet::account {
namespace fs = std::filesystem;

namespace {

// Writes a fresh key next to the target and links it into place, so that two processes racing
// to create the key agree on one: the loser reads the winner's file.
base::Result<std::string> createKey(const fs::path& path, bool replace) {
    std::string key = base::randomBytes(kProtectKeySize);
    if (key.size() != kProtectKeySize) return base::fail("no random source for the protection key");
    // Named with the client's prefix for temporary files, so that one left by a cut-off run is
    // removed at the next start.
    fs::path temp = path.parent_path() / (std::string(base::kTempPrefix) + base::hexEncode(base::randomBytes(6)));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(base::fileError("create", temp, std::error_code(errno, std::generic_category())));
    bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
    ok = ::fsync(fd) == 0 && ok;
    int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temp.c_str());
        return base::fail(base::fileError("write", temp, std::error_code(err, std::generic_category())));
    }
    int rc = replace ? ::rename(temp.c_str(), path.c_str()) : ::link(temp.c_str(), path.c_str());
    err = errno;
    ::unlink(temp.c_str());
    if (rc == 0) return key;
    if (!replace && err == EEXIST) return std::string();  // someone else made it first
    return base::fail(base::fileError("create", path, std::error_code(err, std::generic_category())));
}

}  // namespace

base::Result<fs::path> protectKeyPath() { return CV_TRY(platform::userDataDir()) / "Corvalet" / "protect.key"; }

namespace {

std::unexpected<KeyReadError> keyError(KeyReadError::Kind kind, base::Error error) {
    return std::unexpected(KeyReadError{kind, std::move(error)});
}

std::unexpected<KeyReadError> keyFileError(KeyReadError::Kind kind, std::string_view op, const fs::path& path,
                                           int err) {
    return keyError(kind, base::fileError(op, path, std::error_code(err, std::generic_category())));
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

std::expected<std::string, KeyReadError> readKeyAt(const fs::path& path) {
    // No links: a key that another file stands in for could be one somebody else chose. No
    // blocking: a FIFO at the key's place must not hang the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) return keyFileError(KeyReadError::Missing, "open", path, err);
        if (err == ELOOP)
            return keyError(KeyReadError::Unusable, base::errorf("%s: is a symbolic link", {path.string()}));
        return keyFileError(KeyReadError::Unusable, "open", path, err);
    }
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return keyFileError(KeyReadError::Unusable, "stat", path, errno);
    if (!S_ISREG(st.st_mode))
        return keyError(KeyReadError::Unusable, base::errorf("%s: not a regular file", {path.string()}));
    if (st.st_uid != ::geteuid())
        return keyError(KeyReadError::Unusable, base::errorf("%s: owned by another user", {path.string()}));
    if ((st.st_mode & 077) != 0)
        return keyError(KeyReadError::Unusable, base::errorf("%s: open to group or others", {path.string()}));
    // One byte more than a key, to notice a longer file.
    std::string key(kProtectKeySize + 1, '\0');
    std::size_t got = 0;
    while (got < key.size()) {
        auto n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return keyFileError(KeyReadError::Unusable, "read", path, errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != kProtectKeySize)
        return keyError(KeyReadError::WrongSize, base::errorf("%s: not a protection key", {path.string()}));
    key.resize(kProtectKeySize);
    return key;
}

}  // namespace

std::expected<std::string, KeyReadError> readProtectKey() {
    auto path = protectKeyPath();
    if (!path) return keyError(KeyReadError::Unusable, path.error());
    return readKeyAt(*path);
}

base::Result<std::string> loadOrCreateProtectKey() {
    fs::path path = CV_TRY(protectKeyPath());
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto existing = readKeyAt(path);
        if (existing) return *existing;
        // Never replace what this user does not clearly own: it may be a link planted elsewhere.
        if (existing.error().kind == KeyReadError::Unusable) return base::fail(existing.error().error);
        CV_TRY_STATUS(base::makePrivateDirs(path.parent_path()));
        // A key of the wrong size cannot have sealed anything; replace it.
        std::string key = CV_TRY(createKey(path, existing.error().kind == KeyReadError::WrongSize));
        if (!key.empty()) return key;
    }
    return base::fail(base::errorf("%s: cannot create the protection key", {path.string()}));
}

}  // namespace corvalet::account
