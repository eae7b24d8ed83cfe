// PATH search on Windows: in each absolute PATH directory, the name as given when it has an
// extension, then the name with each PATHEXT extension; the first that exists and is not a
// directory wins.

#include <windows.h>

#include "base/path_text.h"
#include "base/wide_text_windows.h"
#include "toolrun/env.h"

namespace corvalet::toolrun {

namespace {

bool isFile(const std::string& path) {
    DWORD attrs = ::GetFileAttributesW(base::widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

base::Result<std::string> lookPathIn(const std::string& name, const std::string& pathList, const std::string& pathExt) {
    if (!name.empty() && name.find_first_of(":\\/") == std::string::npos) {
        auto names = windowsLookupNames(name, pathExt);
        for (const std::string& dir : splitWindowsPathList(pathList)) {
            std::filesystem::path base = base::pathFromUtf8(dir);
            // "C:foo" and "\foo" are relative to a current folder or drive: they never count.
            if (!base.is_absolute()) continue;
            for (const std::string& file : names) {
                std::string candidate = base::pathToUtf8((base / base::pathFromUtf8(file)).lexically_normal());
                if (isFile(candidate)) return candidate;
            }
        }
    }
    return base::fail(base::errorf("在 PATH 中找不到 %s", {name}));
}

}  // namespace corvalet::toolrun
