#include "toolcfg/atomic.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/stale_temps.h"
#include "toolcfg/links.h"

namespace corvalet::toolcfg {
namespace fs = std::filesystem;

base::Status writeFileAtomic(const fs::path& path, std::string_view bytes) {
    base::AtomicWriteOptions opts;
    opts.tempPrefix = base::kTempPrefix;
    opts.sync = true;
    // One look at the path tells a link, the kept permission bits and whether the folder exists.
    std::error_code ec;
    fs::path target = path;
    auto st = fs::symlink_status(path, ec);
    if (!ec && fs::is_symlink(st)) {
        target = CV_TRY(writeTarget(path));
        st = fs::status(target, ec);
    }
    if (!ec && fs::exists(st)) {
        opts.mode = st.permissions() & fs::perms::all;
        opts.createParents = false;  // the file is there, so is its folder
    } else {
        opts.mode = fs::perms::owner_read | fs::perms::owner_write;
        opts.createParents = true;
    }
    return base::writeFileAtomic(target, bytes, opts);
}

base::Result<std::optional<std::string>> readFileIfExists(const fs::path& path) { return base::readFileIfExists(path); }

base::Status removeFileIfExists(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return base::fail(base::fileError("remove", path, ec));
    return {};
}

std::string sha(std::string_view bytes) { return base::sha256Hex(bytes); }

}  // namespace corvalet::toolcfg
