#include "account/protect_key_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "platform/data_dir.h"

namespace corvalet::account {
namespace fs = std::filesystem;

namespace {

// Writes a fresh key next to the target and links it into place, so that two processes racing
// to create the key agree on one: the loser reads the winner's file.
base::Result<std::string> createKey(const fs::path& path, bool replace) {
    std::string key = base::randomBytes(kProtectKeySize);
    if (key.size() != kProtectKeySize) return base::fail("no random source for the protection key");
    fs::path temp = path;
    temp += ".tmp-" + base::hexEncode(base::randomBytes(6));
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

base::Result<std::string> loadOrCreateProtectKey() {
    fs::path path = CV_TRY(protectKeyPath());
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto existing = CV_TRY(base::readFileIfExists(path));
        if (existing && existing->size() == kProtectKeySize) return *existing;
        CV_TRY_STATUS(base::makePrivateDirs(path.parent_path()));
        // A key of the wrong size cannot have sealed anything; replace it.
        std::string key = CV_TRY(createKey(path, existing.has_value()));
        if (!key.empty()) return key;
    }
    return base::fail(base::errorf("%s: cannot create the protection key", {path.string()}));
}

}  // namespace corvalet::account
