// Windows: the running launcher keeps its file open without sharing the right to delete it, so
// the clean-up's delete fails with a sharing violation while the run lasts. The tool itself may
// still read the file (and write it, should it want to).

#include "consolelaunch/session_file.h"

#include <windows.h>

#include <string>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/path_text.h"

namespace corvalet::consolelaunch {

namespace fs = std::filesystem;

namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

base::Result<std::unique_ptr<SessionFile>> SessionFile::create(const fs::path& dir, std::string_view content) {
    CV_TRY_STATUS(base::makePrivateDirs(dir));
    for (int attempt = 0;; ++attempt) {
        std::uint64_t n = 0;
        for (unsigned char b : base::nonceBytes(8)) n = n * 256 + b;
        fs::path file = dir / base::pathFromUtf8("claude-session-" + std::to_string(n) + ".json");
        // Not inheritable (no security attributes): the tool opens the file by its name.
        HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = ::GetLastError();
            if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && attempt < 16) continue;
            return base::fail(
                base::fileError("create", file, std::error_code(static_cast<int>(err), std::system_category())));
        }
        std::unique_ptr<SessionFile> made(new SessionFile(file, reinterpret_cast<std::intptr_t>(h)));
        bool ok = true;
        std::size_t off = 0;
        while (ok && off < content.size()) {
            DWORD written = 0;
            ok = ::WriteFile(h, content.data() + off, static_cast<DWORD>(content.size() - off), &written, nullptr) &&
                 written > 0;
            off += written;
        }
        if (ok && !::FlushFileBuffers(h)) ok = false;
        if (!ok) {
            made->remove();
            return base::fail("无法创建本次启动配置");
        }
        return made;
    }
}

void SessionFile::release() {
    if (handle_ == reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) return;
    ::CloseHandle(asHandle(handle_));
    handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

SessionFile::~SessionFile() { release(); }

void SessionFile::remove() {
    // Our own handle does not share deletion: it goes first.
    release();
    ::DeleteFileW(path_.c_str());
}

void removeUnlessInUse(const fs::path& file) {
    // Fails with a sharing violation while a launch holds the file.
    ::DeleteFileW(file.c_str());
}

}  // namespace corvalet::consolelaunch
