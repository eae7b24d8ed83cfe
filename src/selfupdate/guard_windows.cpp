// The guard on Windows: the setup program is opened with sharing limited to readers and without
// following a reparse point, its bytes are hashed through that handle, and the handle stays open,
// so that no other program can write, replace or delete the file until the process ends. The
// setup program is then started from its own path, which now names exactly the checked bytes.

#include <windows.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/path_text.h"
#include "base/wide_text_windows.h"
#include "selfupdate/digest_text.h"
#include "selfupdate/download.h"
#include "selfupdate/guard.h"

namespace corvalet::selfupdate {

namespace {

constexpr int kSharingRetries = 5;
constexpr auto kSharingPause = std::chrono::milliseconds(200);

std::string systemMessage(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n && text ? base::narrow(std::wstring_view(text, n)) : "Windows error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

bool isSharingConflict(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

}  // namespace

struct InstallerGuard::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string path;
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
};

std::string InstallerGuard::programPath() const { return handle_ ? handle_->path : std::string(); }

void InstallerGuard::HandleDeleter::operator()(Handle* handle) const { delete handle; }

base::Result<InstallerGuard> OpenInstallerGuard(const std::filesystem::path& path, const std::string& digest) {
    InstallerGuard::HandlePtr handle(new InstallerGuard::Handle());
    handle->path = base::pathToUtf8(path);
    for (int attempt = 0;; ++attempt) {
        // Backup semantics only so that a folder in the file's place opens and fails the check below.
        handle->file =
            ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle->file != INVALID_HANDLE_VALUE) break;
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return base::fail(installerTampered());
        if (!isSharingConflict(code)) return base::fail(systemMessage(code));
        if (attempt >= kSharingRetries)
            return base::fail(
                base::errorf("安装包正被其他程序占用，没有启动安装：%w", {base::Error(systemMessage(code))}));
        std::this_thread::sleep_for(kSharingPause);
    }

    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle->file, &info)) return base::fail(systemMessage(::GetLastError()));
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return base::fail(installerTampered());

    base::Sha256 hash;
    std::string buffer(1 << 16, '\0');
    std::uint64_t total = 0;
    while (total <= kMaxInstallerBytes) {
        DWORD read = 0;
        if (!::ReadFile(handle->file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return base::fail(systemMessage(::GetLastError()));
        if (read == 0) break;
        total += read;
        hash.update(std::string_view(buffer.data(), read));
    }
    if (total > kMaxInstallerBytes) return base::fail(installerTampered());
    if (!sameDigest(finishHex(hash), digest)) return base::fail(installerTampered());
    return InstallerGuard(std::move(handle));
}

}  // namespace corvalet::selfupdate
