#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "platform/data_dir.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // systems without it have SO_NOSIGPIPE, set on every socket below
#endif

namespace corvalet::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;

base::Error systemError(const char* op, const fs::path& path, int err) {
    return base::errorf("%s %s: %s", {op, path.string(), std::strerror(err)});
}

// The folder holds the lock and the socket, so only its owner may be able to put or replace
// anything in it: it must be a folder of this user that nobody else can enter.
base::Status checkPrivateDir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return base::fail(systemError("stat", dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::fail(base::errorf("single instance: %s is not a folder", {dir.string()}));
    if (st.st_uid != ::geteuid()) {
        return base::fail(base::errorf("single instance: %s belongs to another user", {dir.string()}));
    }
    if ((st.st_mode & 077) != 0) {
        return base::fail(base::errorf("single instance: %s is open to other users", {dir.string()}));
    }
    return {};
}

// The lock file, opened without following a link planted in its place.
base::Result<int> openLockFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(systemError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return base::fail(base::errorf("single instance: %s is not a file of this user", {path.string()}));
    }
    return fd;
}

// The user on the other end of a connected Unix socket.
std::optional<uid_t> peerUid(int fd) {
#ifdef SO_PEERCRED
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
    return uid;
#endif
}

// Neither side may hang the other, nor be killed by a peer that went away while it wrote.
void prepareSocket(int fd, std::chrono::milliseconds timeout) {
    auto ms = std::max<long long>(1, timeout.count());
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#ifdef SO_NOSIGPIPE
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer ends its side. None when it did not within the limit or sent too much.
std::optional<std::string> readToEnd(int fd, std::size_t limit) {
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // a time-out or a broken connection
        }
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > limit) return std::nullopt;
    }
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The lock file decides who is first (flock ends with the process, so a crash never leaves a
// stale lock); the socket beside it carries the hand-over.
class PosixLock final : public SingleInstanceLock {
public:
    PosixLock(int lockFd, int listenFd, fs::path socketPath, std::function<void(const SecondInstance&)> onSecond,
              std::chrono::milliseconds ioTimeout)
        : lockFd_(lockFd),
          listenFd_(listenFd),
          socketPath_(std::move(socketPath)),
          onSecond_(std::move(onSecond)),
          ioTimeout_(ioTimeout) {
        thread_ = std::thread([this] { serve(); });
    }
    ~PosixLock() override {
        stopping_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
        if (thread_.joinable()) thread_.join();
        std::error_code ec;
        fs::remove(socketPath_, ec);
        ::close(lockFd_);
    }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            FdCloser closer{fd};
            prepareSocket(fd, ioTimeout_);
            // Only the same user may hand over a launch.
            if (peerUid(fd) != ::geteuid()) continue;
            // A peer that sends nothing, or never ends, is dropped at the time-out so that later
            // launches are still heard.
            auto data = readToEnd(fd, kMaxMessageBytes);
            if (!data) continue;
            // A launch always sends one JSON object; a peer that connects and leaves without one
            // (or sends anything else) is not a launch and must not bring the window forward.
            auto j = nlohmann::json::parse(*data, nullptr, false);
            if (!j.is_object()) continue;
            sendAll(fd, "ok\n");
            SecondInstance second;
            if (j.contains("args") && j["args"].is_array())
                for (auto& a : j["args"])
                    if (a.is_string()) second.args.push_back(a.get<std::string>());
            if (j.contains("cwd") && j["cwd"].is_string()) second.workingDir = j["cwd"].get<std::string>();
            if (onSecond_) onSecond_(second);
        }
    }

    int lockFd_;
    int listenFd_;
    fs::path socketPath_;
    std::function<void(const SecondInstance&)> onSecond_;
    std::chrono::milliseconds ioTimeout_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

base::Result<sockaddr_un> socketAddress(const fs::path& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof addr.sun_path) return base::fail("single instance: socket path too long");
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.native().size() + 1);
    return addr;
}

base::Result<int> connectTo(const fs::path& socketPath, std::chrono::milliseconds timeout) {
    sockaddr_un addr = CV_TRY(socketAddress(socketPath));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::errorf("socket: %s", {std::strerror(errno)}));
    prepareSocket(fd, timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return base::fail(systemError("connect", socketPath, err));
    }
    return fd;
}

// Hands this launch to the running instance. Its arguments and folder go only to a listener of
// the same user.
base::Status handOver(int fd, const std::string& text) {
    if (peerUid(fd) != ::geteuid()) return base::fail("single instance: the listener belongs to another user");
    if (!sendAll(fd, text) || ::shutdown(fd, SHUT_WR) != 0) {
        return base::fail(base::errorf("single instance: hand-over failed: %s", {std::strerror(errno)}));
    }
    // The answer only tells that the message was read; waiting for it is bounded by the time-out.
    (void)readToEnd(fd, 64);
    return {};
}

}  // namespace

fs::path singleInstanceDir(const fs::path& fallback) {
    auto runtime = getEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty() && checkPrivateDir(runtime)) return runtime;
    return fallback;
}

base::Result<SingleInstanceResult> acquireSingleInstance(const std::string& id, const fs::path& runtimeDir,
                                                         const SecondInstance& self,
                                                         std::function<void(const SecondInstance&)> onSecond,
                                                         const SingleInstanceOptions& options) {
    CV_TRY_STATUS(base::makePrivateDirs(runtimeDir));
    CV_TRY_STATUS(checkPrivateDir(runtimeDir));
    fs::path lockPath = runtimeDir / (id + ".lock");
    fs::path socketPath = runtimeDir / (id + ".sock");
    sockaddr_un addr = CV_TRY(socketAddress(socketPath));

    int lockFd = CV_TRY(openLockFile(lockPath));
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        // Another instance holds the lock: hand this launch over. The first one may still be
        // starting its listener, so try for a moment.
        // Arguments and folder names are bytes here and need not be UTF-8 (a Latin-1 file name):
        // each bad sequence goes over as U+FFFD, which the first instance does not act on anyway.
        nlohmann::json msg = {{"args", self.args}, {"cwd", self.workingDir}};
        std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        constexpr auto kRetryPause = std::chrono::milliseconds(100);
        auto giveUpAt = std::chrono::steady_clock::now() + options.handOverPatience;
        do {
            auto fd = connectTo(socketPath, options.ioTimeout);
            if (fd) {
                FdCloser closer{*fd};
                CV_TRY_STATUS(handOver(*fd, text));
                return SingleInstanceResult{.handedOver = true};
            }
            std::this_thread::sleep_for(kRetryPause);
        } while (std::chrono::steady_clock::now() < giveUpAt);
        return SingleInstanceResult{.firstInstanceSilent = true};
    }

    std::error_code ec;
    fs::remove(socketPath, ec);  // left by an instance that crashed; we hold the lock now
    int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mode_t old = ::umask(0077);
    int rc = listenFd < 0 ? -1 : ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listenFd, 8) != 0) {
        int err = errno;
        if (listenFd >= 0) ::close(listenFd);
        ::close(lockFd);
        return base::fail(systemError("listen", socketPath, err));
    }
    return SingleInstanceResult{
        std::make_unique<PosixLock>(lockFd, listenFd, socketPath, std::move(onSecond), options.ioTimeout), false};
}

}  // namespace corvalet::platform
