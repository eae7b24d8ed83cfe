#include "app/working_dir.h"

#include <filesystem>

#include "appcore/core.h"
#include "base/path_text.h"

namespace corvalet::app {

std::string rememberedWorkingDir(appcore::Core* core, const std::string& tool) {
    if (!core) return {};
    std::string dir = core->WorkingDir(tool);
    std::error_code ec;
    // A folder deleted after it was chosen is not offered again.
    if (dir.empty() || !std::filesystem::is_directory(base::pathFromUtf8(dir), ec)) return {};
    return dir;
}

}  // namespace corvalet::app
