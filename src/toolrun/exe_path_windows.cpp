#include <windows.h>

#include <filesystem>

#include "base/path_text.h"
#include "base/wide_text_windows.h"
#include "toolrun/exe_path.h"

namespace corvalet::toolrun {

namespace {

// The final path of the file after all links, from the opened file itself; empty on failure.
std::wstring finalPath(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::wstring out(1024, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(file, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n >= out.size()) {
        out.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(file, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    }
    ::CloseHandle(file);
    if (n == 0 || n >= out.size()) return {};
    out.resize(n);
    return out;
}

}  // namespace

bool IsNativeExecutable(const std::string& path) { return hasExeExtension(path); }

std::string normalizeExePath(const std::string& path) {
    std::wstring resolved = finalPath(base::widen(path));
    // The verbatim prefix goes before the lexical cleaning, which would take "\\?" for a doubled
    // separator and leave "\?\" behind.
    std::string plain = stripVerbatimPrefix(resolved.empty() ? path : base::narrow(resolved));
    std::string out = base::pathToUtf8(base::pathFromUtf8(plain).lexically_normal().make_preferred());
    if (out.size() > 3 && out.ends_with('\\')) out.pop_back();
    return out;
}

bool sameExePath(const std::string& a, const std::string& b) {
    std::wstring wa = base::widen(a), wb = base::widen(b);
    return ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                  TRUE) == CSTR_EQUAL;
}

}  // namespace corvalet::toolrun
