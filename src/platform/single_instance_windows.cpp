// At most one desktop client per user on Windows: a named mutex in the session's namespace, named
// after the identifier and the user's SID and open to that user only, and a message-only window of
// the first instance that receives each later launch as WM_COPYDATA.

#include "platform/single_instance.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/wide_text_windows.h"
#include "platform/single_instance_names.h"

namespace corvalet::platform {
namespace {

namespace fs = std::filesystem;

// Tells a hand-over message from any other WM_COPYDATA a stray program might send.
constexpr ULONG_PTR kHandOverTag = 0x43564c31;  // "CVL1"
constexpr std::size_t kHandOverLimit = 64 * 1024;

std::string lastErrorText(const char* what) {
    return base::errorf("%s: %s", {what, std::to_string(::GetLastError())}).text();
}

// The SID of a process's user as text; empty when it cannot be read.
std::wstring processUserSid(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    std::wstring out;
    if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            out = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return out;
}

// True when the window belongs to a process of the given user: a launch is handed only to our
// own user's first instance, never to a window another user made under our class name.
bool windowOfUser(HWND window, const std::wstring& sid) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    bool same = processUserSid(process) == sid;
    ::CloseHandle(process);
    return same;
}

// "DOMAIN\name" of an account, or its SID as text when it has no name here.
std::string accountName(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use) && nameSize > 0)
        return base::narrow(domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name));
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    std::string out = base::narrow(text);
    ::LocalFree(text);
    return out;
}

// The account that owns an existing mutex when it is not this user; empty when it is ours or
// the owner cannot be read (then the hand-over decides as before).
std::string foreignOwner(HANDLE mutex, const std::wstring& ownSid) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return {};
    std::string out;
    LPWSTR text = nullptr;
    if (owner && ::ConvertSidToStringSidW(owner, &text)) {
        if (ownSid != text) out = accountName(owner);
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return out;
}

class WindowsLock final : public SingleInstanceLock {
public:
    WindowsLock(HANDLE mutex, std::wstring className, std::function<void(const SecondInstance&)> onSecond)
        : mutex_(mutex), className_(std::move(className)), onSecond_(std::move(onSecond)) {
        std::promise<void> ready;
        auto made = ready.get_future();
        // The window goes on the desktop of the program's own window, where a later launch looks
        // for it (a new thread is not on it by itself under Wine when the program was started on
        // a desktop other than the default one).
        HDESK desktop = ::GetThreadDesktop(::GetCurrentThreadId());
        thread_ = std::thread([this, &ready, desktop] {
            if (desktop) ::SetThreadDesktop(desktop);
            listen(ready);
        });
        made.wait();
    }

    ~WindowsLock() override {
        if (HWND w = window_.load()) ::PostMessageW(w, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
        ::CloseHandle(mutex_);
    }

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowsLock*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message == WM_COPYDATA && self) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            if (!data || data->dwData != kHandOverTag || data->cbData > kHandOverLimit) return FALSE;
            self->received(std::string(static_cast<const char*>(data->lpData), data->cbData));
            return TRUE;
        }
        if (message == WM_CLOSE) {
            ::DestroyWindow(hwnd);
            return 0;
        }
        if (message == WM_DESTROY) {
            ::PostQuitMessage(0);
            return 0;
        }
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }

    void received(const std::string& text) {
        auto msg = nlohmann::json::parse(text, nullptr, false);
        SecondInstance second;
        if (msg.is_object()) {
            if (auto args = msg.find("args"); args != msg.end() && args->is_array())
                for (const auto& a : *args)
                    if (a.is_string()) second.args.push_back(a.get<std::string>());
            if (auto cwd = msg.find("cwd"); cwd != msg.end() && cwd->is_string())
                second.workingDir = cwd->get<std::string>();
        }
        if (onSecond_) onSecond_(second);
    }

    void listen(std::promise<void>& ready) {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = windowProc;
        wc.hInstance = instance;
        wc.lpszClassName = className_.c_str();
        ::RegisterClassExW(&wc);
        HWND w = ::CreateWindowExW(0, className_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
        window_.store(w);
        ready.set_value();
        if (!w) {
            base::logLine(lastErrorText("single instance: no hand-over window"));
            return;
        }
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
        window_.store(nullptr);
        ::UnregisterClassW(className_.c_str(), instance);
    }

    HANDLE mutex_;
    std::wstring className_;
    std::function<void(const SecondInstance&)> onSecond_;
    std::atomic<HWND> window_{nullptr};
    std::thread thread_;
};

// Hands this launch to the first instance's window; false when none of our user is found.
bool handOver(const std::wstring& className, const std::wstring& sid, const std::string& text,
              std::chrono::milliseconds timeout) {
    HWND target = nullptr;
    while ((target = ::FindWindowExW(HWND_MESSAGE, target, className.c_str(), nullptr)) != nullptr) {
        if (windowOfUser(target, sid)) break;
    }

    if (!target) return false;
    // The first instance brings its window to the front; Windows lets it only with our leave.
    DWORD pid = 0;
    ::GetWindowThreadProcessId(target, &pid);
    ::AllowSetForegroundWindow(pid);
    COPYDATASTRUCT data{kHandOverTag, static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
    DWORD_PTR result = 0;
    return ::SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                                 static_cast<UINT>(timeout.count()), &result) != 0 &&
           result == TRUE;
}

}  // namespace

std::wstring currentUserSid() { return processUserSid(::GetCurrentProcess()); }

fs::path singleInstanceDir(const fs::path& fallback) { return fallback; }

base::Result<SingleInstanceResult> acquireSingleInstance(const std::string& id, const fs::path&,
                                                         const SecondInstance& self,
                                                         std::function<void(const SecondInstance&)> onSecond,
                                                         const SingleInstanceOptions& options) {
    std::wstring sid = currentUserSid();
    if (sid.empty()) return base::fail(lastErrorText("single instance: no user SID"));
    SingleInstanceNames names = singleInstanceNames(id, sid);

    // Only this user may open the mutex: another user's program cannot hold it for us. The owner
    // is named too: by default an elevated launch would give the object to the Administrators
    // group, and a later launch would take the lock for another account's.
    std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return base::fail(lastErrorText("single instance: security descriptor"));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HANDLE mutex = ::CreateMutexW(&attributes, FALSE, names.mutex.c_str());
    DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    // Our own mutex always opens for us: one that exists and refuses us is another account's.
    if (!mutex && error == ERROR_ACCESS_DENIED) {
        HANDLE peek = ::OpenMutexW(READ_CONTROL, FALSE, names.mutex.c_str());
        std::string owner = peek ? foreignOwner(peek, sid) : std::string();
        if (peek) ::CloseHandle(peek);
        return SingleInstanceResult{.heldByOtherAccount = owner.empty() ? std::string("未知账户") : owner};
    }
    if (!mutex) return base::fail(lastErrorText("single instance: lock"));

    if (error == ERROR_ALREADY_EXISTS) {
        if (std::string owner = foreignOwner(mutex, sid); !owner.empty()) {
            ::CloseHandle(mutex);
            return SingleInstanceResult{.heldByOtherAccount = owner};
        }
        ::CloseHandle(mutex);
        // Another instance holds the lock: hand this launch over. The first one may still be
        // making its window, so try for a moment.
        std::string text = nlohmann::json{{"args", self.args}, {"cwd", self.workingDir}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        constexpr auto kRetryPause = std::chrono::milliseconds(100);
        auto giveUpAt = std::chrono::steady_clock::now() + options.handOverPatience;
        do {
            if (handOver(names.windowClass, sid, text, options.ioTimeout)) {
                return SingleInstanceResult{.handedOver = true};
            }
            std::this_thread::sleep_for(kRetryPause);
        } while (std::chrono::steady_clock::now() < giveUpAt);
        return SingleInstanceResult{.firstInstanceSilent = true};
    }
    return SingleInstanceResult{std::make_unique<WindowsLock>(mutex, names.windowClass, std::move(onSecond)), false};
}

}  // namespace corvalet::platform
