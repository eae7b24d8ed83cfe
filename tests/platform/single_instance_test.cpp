// The single-instance lock and hand-over on real files and Unix sockets in a temporary folder.

#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "account/env_guard.h"
#include "base/atomic_file.h"
#include "support/temp_dir.h"

namespace corvalet::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kId = "com.corvalet.desktop";
constexpr SingleInstanceOptions kQuick{.ioTimeout = 200ms};
constexpr uid_t kNobody = 65534;

// What the first instance was handed, with a wait that ends when something arrives.
struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SecondInstance> launches;

    std::function<void(const SecondInstance&)> callback() {
        return [this](const SecondInstance& s) {
            std::lock_guard lock(mu);
            launches.push_back(s);
            cv.notify_all();
        };
    }
    // Bounded only so that a broken build fails instead of hanging.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 20s, [&] { return launches.size() >= count; });
    }
};

// A raw client of the hand-over socket, as another program of the user could open it.
int rawConnect(const fs::path& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connect: " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

class SingleInstance : public ::testing::Test {
protected:
    fs::path dir() const { return tmp / "运行目录"; }
    fs::path socketPath() const { return dir() / (std::string(kId) + ".sock"); }
    fs::path lockPath() const { return dir() / (std::string(kId) + ".lock"); }

    base::Result<SingleInstanceResult> launch(const SecondInstance& self,
                                              std::function<void(const SecondInstance&)> onSecond,
                                              SingleInstanceOptions options = kQuick) {
        return acquireSingleInstance(kId, dir(), self, std::move(onSecond), options);
    }

    testing::TempDir tmp;
};

TEST_F(SingleInstance, SecondLaunchIsHandedToTheFirst) {
    Received received;
    auto first = launch({}, received.callback());
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->lock);
    EXPECT_FALSE(first->handedOver);
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    SecondInstance self{{"--打开", "设置"}, (tmp / "工作目录").string()};
    auto second = launch(self, nullptr);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->handedOver);
    EXPECT_FALSE(second->lock);
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(received.launches[0].args, self.args);
    EXPECT_EQ(received.launches[0].workingDir, self.workingDir);
}

// Linux names are bytes: an argument or a working folder that is not UTF-8 (a Latin-1 file name)
// reaches the first instance with U+FFFD in place of each bad sequence, instead of ending the
// second launch with an exception.
TEST_F(SingleInstance, SecondLaunchWithNamesThatAreNotUtf8IsHandedOver) {
    Received received;
    auto first = launch({}, received.callback());
    ASSERT_TRUE(first) << first.error().text();

    SecondInstance self{{"--打开", "caf\xe9.txt", "\xff"}, (tmp / "r\xe9sum\xe9").string()};
    base::Result<SingleInstanceResult> second = base::fail("not run");
    EXPECT_NO_THROW(second = launch(self, nullptr));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->handedOver);
    ASSERT_TRUE(received.waitFor(1));
    const std::vector<std::string> expectedArgs = {"--打开", "caf\uFFFD.txt", "\uFFFD"};
    EXPECT_EQ(received.launches[0].args, expectedArgs);
    EXPECT_EQ(received.launches[0].workingDir, (tmp / "r\uFFFDsum\uFFFD").string());
}

// The lock and the socket are safe only in a folder that nobody else can write or replace.
TEST_F(SingleInstance, RefusesAFolderOthersCanReachOrOwn) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
    };
    const Case cases[] = {
        {"world writable", 0777, false},
        {"group and others may read and enter", 0755, false},
        {"group may write", 0770, false},
        {"private but another user's", 0700, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a folder away
        fs::remove_all(dir());
        fs::create_directory(dir());
        ASSERT_EQ(::chmod(dir().c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(dir().c_str(), kNobody, kNobody), 0);
        }

        auto result = launch({}, nullptr);
        ASSERT_FALSE(result);
        EXPECT_FALSE(fs::exists(lockPath()));
        EXPECT_FALSE(fs::exists(socketPath()));

        testing::EnvGuard env;
        env.set("XDG_RUNTIME_DIR", dir().string());
        EXPECT_EQ(singleInstanceDir(tmp / "数据"), tmp / "数据");
    }
    fs::remove_all(dir());
    fs::create_directory(dir());
    ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
    testing::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", dir().string());
    EXPECT_EQ(singleInstanceDir(tmp / "数据"), dir());
}

// A link in place of the lock file would make the lock create or lock whatever it points to.
TEST_F(SingleInstance, LockFileLinkIsNotFollowed) {
    ASSERT_TRUE(launch({}, nullptr)) << "prepares the folder";  // and lets it go again
    fs::remove(lockPath());
    fs::path elsewhere = tmp / "别处" / "planted.lock";
    fs::create_directories(elsewhere.parent_path());
    fs::create_symlink(elsewhere, lockPath());

    auto result = launch({}, nullptr);
    ASSERT_FALSE(result);
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::is_symlink(lockPath()));
}

// The lock is held but nobody listens (the first instance hangs, or died in a way that kept its
// lock): the launch ends, but as a failure, not as if it had been handed over.
TEST_F(SingleInstance, LockHeldWithoutAListenerIsReportedAsSilent) {
    ASSERT_TRUE(base::makePrivateDirs(dir()));
    int holder = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    SingleInstanceOptions options = kQuick;
    options.handOverPatience = 300ms;
    auto later = launch({{"没人接"}, "/"}, nullptr, options);
    ::close(holder);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_FALSE(later->handedOver);
    EXPECT_TRUE(later->firstInstanceSilent);
    EXPECT_FALSE(later->lock);
}

// One peer that connects and says nothing must neither hang a later launch nor keep the first
// instance from hearing it.
TEST_F(SingleInstance, SilentPeerDoesNotBlockLaterLaunches) {
    Received received;
    auto first = launch({}, received.callback());
    ASSERT_TRUE(first) << first.error().text();
    int silent = rawConnect(socketPath());
    ASSERT_GE(silent, 0);

    auto later = std::async(std::launch::async, [&] { return launch({{"晚到"}, "/"}, nullptr); });
    bool returned = later.wait_for(20s) == std::future_status::ready;
    ::close(silent);  // lets a hung hand-over finish, so that a failure does not hang the test
    EXPECT_TRUE(returned);
    auto result = later.get();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->handedOver);
    if (returned) {
        ASSERT_TRUE(received.waitFor(1));
        EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"晚到"});
    }
}

// A peer that connects and leaves without a message, or sends something other than a launch, is
// not a second launch: it must not reach the running instance (which would bring its window up).
TEST_F(SingleInstance, PeerWithoutALaunchMessageIsNotALaunch) {
    Received received;
    auto first = launch({}, received.callback());
    ASSERT_TRUE(first) << first.error().text();
    for (std::string junk : {std::string(), std::string("not json"), std::string("[1,2]")}) {
        int fd = rawConnect(socketPath());
        ASSERT_GE(fd, 0);
        if (!junk.empty()) {
            ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        }
        ::close(fd);
    }
    auto real = launch({{"真的"}, "/"}, nullptr);
    ASSERT_TRUE(real) << real.error().text();
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"真的"});
}

// A launch that goes away before it reads the answer must not kill the first instance with
// SIGPIPE. Run in a child process, since the fault ends the process.
TEST_F(SingleInstance, PeerLeavingBeforeTheAnswerLeavesTheFirstRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [this] {
        Received received;
        auto first = launch({}, received.callback());
        if (!first) return 2;
        int fd = rawConnect(socketPath());
        std::string msg = R"({"args":["走了"],"cwd":"/"})";
        if (fd < 0 || ::write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return 3;
        ::close(fd);  // gone before the answer is written
        if (!received.waitFor(1)) return 4;
        // The first instance still serves the next launch.
        auto next = launch({{"下一个"}, "/"}, nullptr);
        if (!next || !next->handedOver || !received.waitFor(2)) return 5;
        return 0;
    };
    EXPECT_EXIT(
        {
            int code = run();
            std::error_code ec;
            fs::remove_all(tmp.path(), ec);  // the child ends without running destructors
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

// A listener of another user in the folder (put there as root could) gets nothing.
TEST_F(SingleInstance, HandsOverOnlyToAListenerOfTheSameUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    ASSERT_TRUE(launch({}, nullptr));  // prepares the folder and the lock file
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    std::string sock = socketPath().string(), lock = lockPath().string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the lock, binds as root and listens as nobody: the credentials a client sees
        // are those of the listen call.
        int lockFd = ::open(lock.c_str(), O_RDWR);
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) ::_exit(2);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ::unlink(sock.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(4);
        if (::listen(fd, 1) != 0) ::_exit(5);
        (void)!::write(ready[1], "r", 1);
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) ::_exit(6);
        timeval tv{2, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(conn, buf, sizeof buf)) > 0) (void)!::write(report[1], buf, static_cast<size_t>(n));
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);

    auto result = launch({{"秘密参数"}, "/home/张三"}, nullptr);
    EXPECT_FALSE(result);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string leaked;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) leaked.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(leaked, "");
    ::close(ready[0]);
    ::close(report[0]);
}

}  // namespace
}  // namespace corvalet::platform
