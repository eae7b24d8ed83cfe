/*
 * Sorts programs into those that may be started and those that may be wrapped. On Windows the
 * answer comes from the extension alone and the file is never opened; elsewhere script detection
 * reads the file itself.
 */
#include "toolrun/program_kind.h"

#include "toolrun/cmdline.h"
#include "toolrun/exe_path.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvalet::toolrun {

#ifdef _WIN32

bool launchable(const std::string& path) {
    std::string ext = windowsExtension(path);
    return ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd";
}

bool wrappable(const std::string& path) {
    std::string ext = windowsExtension(path);
    return ext == ".exe" || ext == ".cmd";
}

bool isLauncherScript(const std::string& path) { return isBatchFile(path); }

#else

bool isLauncherScript(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a script counts, and the regular file test keeps out
    // directories, which often have the execute bit.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[2] = {};
    // A file shorter than two bytes gives a short read and is no script.
    bool script = ::read(fd, magic, 2) == 2 && magic[0] == '#' && magic[1] == '!';
    ::close(fd);
    return script;
}

bool launchable(const std::string& path) { return IsNativeExecutable(path) || isLauncherScript(path); }

bool wrappable(const std::string& path) { return launchable(path); }

#endif

}  // namespace corvalet::toolrun
