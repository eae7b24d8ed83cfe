// The single-instance lock on Windows (under Wine) when its name is already taken: by this user's
// first instance (the launch is handed over), or by a mutex another account made (the launch says
// which account holds the name instead of calling the first instance silent).

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/single_instance.h"
#include "platform/single_instance_names.h"

namespace corvalet::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "com.corvalet.desktop.test";
constexpr SingleInstanceOptions kQuick{.ioTimeout = 500ms, .handOverPatience = 1s};

// A mutex under our lock's name with this security descriptor, as another account would make it.
struct ForeignMutex {
    HANDLE handle = nullptr;
    explicit ForeignMutex(const std::wstring& sddl) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                           nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
        handle = ::CreateMutexW(&attributes, FALSE, singleInstanceNames(kId, currentUserSid()).mutex.c_str());
        EXPECT_NE(handle, nullptr) << ::GetLastError();
        ::LocalFree(descriptor);
    }
    ~ForeignMutex() {
        if (handle) ::CloseHandle(handle);
    }
};

TEST(SingleInstanceWindows, NameTakenByAnotherAccountIsSaidSo) {
    struct Case {
        const char* name;
        std::wstring sddl;
        const char* owner;  // a part of the owner's name as the system gives it
    };
    const Case cases[] = {
        // The local system account's, open to everyone: it opens, but it is not ours.
        {"open to everyone", L"O:SYD:(A;;GA;;;WD)", "SYSTEM"},
        // The administrators' group's, open to them alone.
        {"open to its owner only", L"O:BAD:P(A;;GA;;;BA)", "Administrators"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignMutex foreign(c.sddl);
        std::atomic<int> handedToUs{0};
        auto launch = acquireSingleInstance(
            kId, {}, SecondInstance{}, [&](const SecondInstance&) { ++handedToUs; }, kQuick);
        ASSERT_TRUE(launch) << launch.error().text();
        EXPECT_FALSE(launch->lock);
        EXPECT_FALSE(launch->handedOver);
        EXPECT_FALSE(launch->firstInstanceSilent) << "another account's lock is not a silent first instance";
        EXPECT_NE(launch->heldByOtherAccount.find(c.owner), std::string::npos) << launch->heldByOtherAccount;
        EXPECT_EQ(launch->heldByOtherAccount.find(base::narrow(currentUserSid())), std::string::npos)
            << launch->heldByOtherAccount;
    }
}

// This user's own first instance is still found and handed the launch.
TEST(SingleInstanceWindows, OwnFirstInstanceTakesTheLaunch) {
    std::atomic<int> received{0};
    auto first = acquireSingleInstance(
        kId, {}, SecondInstance{}, [&](const SecondInstance&) { ++received; }, kQuick);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->lock);
    EXPECT_TRUE(first->heldByOtherAccount.empty());

    auto second = acquireSingleInstance(kId, {}, SecondInstance{{"--打开"}, "C:\\工作"}, nullptr, kQuick);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->heldByOtherAccount.empty()) << second->heldByOtherAccount;
    EXPECT_TRUE(second->handedOver);
    for (int i = 0; i < 100 && received == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(received, 1);
}

}  // namespace
}  // namespace corvalet::platform
