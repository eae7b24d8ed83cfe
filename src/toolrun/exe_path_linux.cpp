/*
 * Inspects and compares program paths on Linux, going by file content and resolved links, not by
 * extension.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/path_text.h"
#include "toolrun/exe_path.h"

namespace corvalet::toolrun {

namespace fs = std::filesystem;

bool IsNativeExecutable(const std::string& path) {
    struct stat st {};
    // The regular-file test is needed because folders can pass the X_OK check as well.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return false;
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, sizeof magic);
    // A file shorter than four bytes fails the count.
    return in.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

std::string normalizeExePath(const std::string& path) {
    fs::path p = base::pathFromUtf8(path);
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    if (ec) resolved = p;
    std::string out = base::pathToUtf8(resolved.lexically_normal());
    // An unresolved path can keep its trailing slash, which would defeat the exact comparison; "/"
    // itself stays.
    if (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return stripVerbatimPrefix(out);
}

bool sameExePath(const std::string& a, const std::string& b) { return a == b; }

}  // namespace corvalet::toolrun
