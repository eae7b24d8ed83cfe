// PATH search on Linux: the first regular file with execute permission named so in an absolute
// PATH directory.

#include <sys/stat.h>
#include <unistd.h>

#include "base/path_text.h"
#include "toolrun/env.h"

namespace corvalet::toolrun {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::string> lookPathIn(const std::string& name, const std::string& pathList, const std::string&) {
    if (!name.empty() && name.find('/') == std::string::npos) {
        std::string_view rest = pathList;
        for (;;) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            // An empty entry means the current folder, which never counts.
            if (!dir.empty() && dir.front() == '/') {
                std::string candidate = base::pathToUtf8((base::pathFromUtf8(dir) / name).lexically_normal());
                if (isExecutableFile(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
    }
    return base::fail(base::errorf("在 PATH 中找不到 %s", {name}));
}

}  // namespace corvalet::toolrun
