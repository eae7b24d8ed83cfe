// Linux: the running launcher holds an exclusive flock on its file; the clean-up deletes a file
// only when it can take that lock itself. A killed launcher's lock goes with its process.

#include "consolelaunch/session_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/path_text.h"

namespace corvalet::consolelaunch {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<SessionFile>> SessionFile::create(const fs::path& dir, std::string_view content) {
    CV_TRY_STATUS(base::makePrivateDirs(dir));
    for (int attempt = 0;; ++attempt) {
        std::uint64_t n = 0;
        for (unsigned char b : base::nonceBytes(8)) n = n * 256 + b;
        fs::path file = dir / base::pathFromUtf8("claude-session-" + std::to_string(n) + ".json");
        // Close-on-exec: the lock belongs to the launcher, not to the tool it starts.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 16) continue;
            return base::fail(base::fileError("create", file, std::error_code(errno, std::generic_category())));
        }
        std::unique_ptr<SessionFile> made(new SessionFile(file, fd));
        int locked;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        bool ok = locked == 0;
        std::size_t off = 0;
        while (ok && off < content.size()) {
            auto w = ::write(fd, content.data() + off, content.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                ok = false;
            else
                off += static_cast<std::size_t>(w);
        }
        // The descriptor stays open for the run; fsync stands in for the close's report of a
        // failed write.
        if (ok && ::fsync(fd) != 0) ok = false;
        if (!ok) {
            made->remove();
            return base::fail("无法创建本次启动配置");
        }
        return made;
    }
}

void SessionFile::release() {
    if (handle_ < 0) return;
    ::close(static_cast<int>(handle_));  // ends the lock
    handle_ = -1;
}

SessionFile::~SessionFile() { release(); }

void SessionFile::remove() {
    // Deleted while still locked, so that no clean-up can take it for a stale file in between.
    ::unlink(path_.c_str());
    release();
}

void removeUnlessInUse(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    // Held by a running launch: leave it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(file.c_str());
    ::close(fd);
}

}  // namespace corvalet::consolelaunch
