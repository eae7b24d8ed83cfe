#include "toolcfg/links.h"

#include <system_error>

#include "toolcfg/atomic.h"

namespace corvalet::toolcfg {
namespace fs = std::filesystem;

namespace {

// More links in a row than any real setup has; the system's own limit is of this order.
constexpr int kMaxLinks = 40;

base::Error unresolved(const fs::path& path, std::string_view why) {
    return base::errorf("%s 是符号链接，但%s，已停止，没有修改任何文件", {path.string(), why});
}

}  // namespace

base::Result<fs::path> writeTarget(const fs::path& path) {
    fs::path at = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        std::error_code ec;
        auto st = fs::symlink_status(at, ec);
        if (ec || !fs::is_symlink(st)) {
            if (hops == 0) return at;
            if (fs::exists(at, ec)) return at;
            return base::fail(unresolved(path, base::format("它指向的 %s 不存在", {at.string()})));
        }
        fs::path next = fs::read_symlink(at, ec);
        if (ec) return base::fail(unresolved(path, base::format("无法读取它指向的位置：%v", {ec.message()})));
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return base::fail(unresolved(path, "链接层层相连，找不到最终的文件"));
}

base::Result<std::optional<std::string>> readToolFile(const fs::path& path) {
    auto bytes = readFileIfExists(path);
    // A file that opens is a file or a link to one; only one that does not may be a link to
    // nowhere or a loop of links, which writeTarget names better than the read error.
    if (!bytes || !*bytes) CV_TRY_STATUS(writeTarget(path));
    return bytes;
}

}  // namespace corvalet::toolcfg
