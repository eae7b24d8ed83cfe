#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "platform/data_dir.h"

namespace corvalet::platform {
namespace fs = std::filesystem;

namespace {

// The lock file decides who is first (flock ends with the process, so a crash never leaves a
// stale lock); the socket beside it carries the hand-over.
class PosixLock final : public SingleInstanceLock {
public:
    PosixLock(int lockFd, int listenFd, fs::path socketPath, std::function<void(const SecondInstance&)> onSecond)
        : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)), onSecond_(std::move(onSecond)) {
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
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Only the same user may hand over a launch.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
                ::close(fd);
                continue;
            }
            std::string data;
            char buf[4096];
            ssize_t n;
            while (data.size() < 1 << 20 && (n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
            ::write(fd, "ok\n", 3);
            ::close(fd);
            SecondInstance second;
            auto j = nlohmann::json::parse(data, nullptr, false);
            if (j.is_object()) {
                if (j.contains("args") && j["args"].is_array())
                    for (auto& a : j["args"]) if (a.is_string()) second.args.push_back(a.get<std::string>());
                if (j.contains("cwd") && j["cwd"].is_string()) second.workingDir = j["cwd"].get<std::string>();
            }
            if (onSecond_) onSecond_(second);
        }
    }

    int lockFd_;
    int listenFd_;
    fs::path socketPath_;
    std::function<void(const SecondInstance&)> onSecond_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

base::Result<int> connectTo(const fs::path& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof addr.sun_path) return base::fail("single instance: socket path too long");
    std::strcpy(addr.sun_path, socketPath.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::errorf("socket: %s", {std::strerror(errno)}));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return base::fail(base::errorf("connect %s: %s", {socketPath.string(), std::strerror(err)}));
    }
    return fd;
}

}  // namespace

fs::path singleInstanceDir(const fs::path& fallback) {
    auto runtime = getEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty() && fs::is_directory(runtime)) return runtime;
    return fallback;
}

base::Result<SingleInstanceResult> acquireSingleInstance(const std::string& id, const fs::path& runtimeDir,
                                                         const SecondInstance& self,
                                                         std::function<void(const SecondInstance&)> onSecond) {
    CV_TRY_STATUS(base::makePrivateDirs(runtimeDir));
    fs::path lockPath = runtimeDir / (id + ".lock");
    fs::path socketPath = runtimeDir / (id + ".sock");

    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) return base::fail(base::errorf("open %s: %s", {lockPath.string(), std::strerror(errno)}));

    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        // Another instance holds the lock: hand this launch over. The first one may still be
        // starting its listener, so try for a moment.
        nlohmann::json msg = {{"args", self.args}, {"cwd", self.workingDir}};
        std::string text = msg.dump();
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto fd = connectTo(socketPath);
            if (fd) {
                ::write(*fd, text.data(), text.size());
                ::shutdown(*fd, SHUT_WR);
                char buf[8];
                while (::read(*fd, buf, sizeof buf) > 0) {
                }
                ::close(*fd);
                return SingleInstanceResult{nullptr, true};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return SingleInstanceResult{nullptr, true};
    }

    std::error_code ec;
    fs::remove(socketPath, ec);  // left by an instance that crashed; we hold the lock now
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.native().size() >= sizeof addr.sun_path) {
        ::close(lockFd);
        return base::fail("single instance: socket path too long");
    }
    std::strcpy(addr.sun_path, socketPath.c_str());
    int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mode_t old = ::umask(0077);
    int rc = listenFd < 0 ? -1 : ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listenFd, 8) != 0) {
        int err = errno;
        if (listenFd >= 0) ::close(listenFd);
        ::close(lockFd);
        return base::fail(base::errorf("listen %s: %s", {socketPath.string(), std::strerror(err)}));
    }
    return SingleInstanceResult{std::make_unique<PosixLock>(lockFd, listenFd, socketPath, std::move(onSecond)), false};
}

}  // namespace corvalet::platform
