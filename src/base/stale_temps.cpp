/*
 * Deletes temporary files that interrupted writes left in a folder. removeStaleTemps fixes one age
 * cutoff for the whole scan, then hands a flat or recursive iterator to removeFrom, which asks
 * isStale about each entry.
 */
#include "base/stale_temps.h"

#include <string>
#include <system_error>

#include "base/log.h"
#include "base/path_text.h"

namespace corvalet::base {
namespace fs = std::filesystem;

namespace {

bool isStale(const fs::directory_entry& entry, fs::file_time_type cutoff) {
    std::error_code ec;
    // is_regular_file follows links, so a link to a regular file passes the first test and is kept
    // only by the second.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
    // Compared as UTF-8: the other names in the folder may be anything the user chose.
    const std::u8string name = entry.path().filename().u8string();
    if (!std::u8string_view(name).starts_with(std::u8string(kTempPrefix.begin(), kTempPrefix.end()))) return false;
    auto written = entry.last_write_time(ec);
    return !ec && written <= cutoff;
}

template <typename Iterator>
std::size_t removeFrom(Iterator it, fs::file_time_type cutoff) {
    std::size_t removed = 0;
    std::error_code ec;
    for (Iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!isStale(*it, cutoff)) continue;
        std::error_code rm;
        // remove gives false without an error when the file is already gone; that case is neither
        // counted nor logged.
        if (fs::remove(it->path(), rm)) {
            ++removed;
        } else if (rm) {
            logf("无法删除遗留的临时文件 %s：%s", {pathToUtf8(it->path()), rm.message()});
        }
    }
    return removed;
}

}  // namespace

std::size_t removeStaleTemps(const fs::path& folder, const StaleTempScan& scan) {
    // With the default ten minutes, a scan at 12:00 has its cutoff at 11:50: a file written at
    // 11:50 goes, one from 11:51 stays.
    const fs::file_time_type cutoff = fs::file_time_type::clock::now() - scan.minimumAge;
    std::error_code ec;
    if (scan.recursive) {
        // Symbolic links to folders are not entered: the scan stays inside the client's folder.
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        return ec ? 0 : removeFrom(std::move(it), cutoff);
    }
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    return ec ? 0 : removeFrom(std::move(it), cutoff);
}

}  // namespace corvalet::base
