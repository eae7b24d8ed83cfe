#pragma once
// Fake tool programs in temporary folders, and environment changes for one test.

#include <filesystem>
#include <string>

#include <cstdlib>

#include "base/path_text.h"
#include "platform/data_dir.h"
#include "support/temp_dir.h"
#include "toolrun/tool.h"

namespace corvalet::toolrun::testsupport {

// A launcher script named as the platform names the table's file (claude.exe → "claude" on
// Linux); returns its path as UTF-8. On Linux it is an executable "#!" script.
inline std::string makeFakeTool(const std::filesystem::path& dir, const std::string& windowsName) {
    std::filesystem::path file = dir / base::pathFromUtf8(styledName(windowsName, kHostStyle));
    testing::writeFile(file, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return base::pathToUtf8(file);
}

// A native program of this platform at the path: any ".exe" file on Windows (only its name
// counts there), a copy of a real ELF program on Linux. Returns the path as UTF-8.
inline std::string makeFakeNative(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
#ifdef _WIN32
    testing::writeFile(path, "MZ");
#else
    std::filesystem::copy_file("/bin/true", path);
#endif
    return base::pathToUtf8(path);
}

// Sets (or, for an empty value, removes) a variable of this process for the life of the object;
// an empty old value is restored as removed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        old_ = platform::getEnv(name_.c_str());
        set(value);
    }
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::string& value) {
#ifdef _WIN32
        std::wstring n = base::pathFromUtf8(name_).wstring(), v = base::pathFromUtf8(value).wstring();
        ::_wputenv_s(n.c_str(), v.c_str());
#else
        if (value.empty())
            ::unsetenv(name_.c_str());
        else
            ::setenv(name_.c_str(), value.c_str(), 1);
#endif
    }
    std::string name_, old_;
};

}  // namespace corvalet::toolrun::testsupport
