// Stands in for the browser in the Windows window tests: the Wine prefix's https handler points
// here for the test's run. Writes the address it was given into a file of its own (named after
// its process) in the folder named by CORVALET_TEST_OPENED_DIR, so that two links opened at once
// never write into one file.

#include <windows.h>

#include <shellapi.h>

#include <string>

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    wchar_t dir[4096];
    DWORD n = ::GetEnvironmentVariableW(L"CORVALET_TEST_OPENED_DIR", dir, 4096);
    if (!argv || argc < 2 || n == 0 || n >= 4096) return 2;
    std::wstring path = std::wstring(dir, n) + L"\\opened-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
    std::wstring url = argv[1];
    std::string bytes(url.begin(), url.end());  // the test's addresses are ASCII
    // Written beside and renamed, so that the test never reads a file still being written.
    std::wstring partial = path + L".part";
    HANDLE file =
        ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
    return ::MoveFileW(partial.c_str(), path.c_str()) ? 0 : 4;
}
