/*
 * Reads, narrows and restores the permission bits of a file. The mode that readableByOthers
 * returns goes to closeToOthers and, as octal text from modeText, can be kept until modeFromText
 * and putModeBack restore it.
 */
#include "toolcfg/file_mode.h"

#include <charconv>
#include <system_error>

#include "base/atomic_file.h"

namespace corvalet::toolcfg {
namespace fs = std::filesystem;

namespace {

constexpr fs::perms kOthersRead = fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kOthersAll = fs::perms::group_all | fs::perms::others_all;

}  // namespace

std::optional<fs::perms> readableByOthers(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return std::nullopt;
#else
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    fs::perms mode = st.permissions() & fs::perms::mask;
    if ((mode & kOthersRead) == fs::perms::none) return std::nullopt;
    return mode;
#endif
}

// Clears the bits 077 and keeps the owner's: 0644 becomes 0600. It works from the mode passed in,
// not from a fresh look at the file.
base::Status closeToOthers(const fs::path& path, fs::perms current) { return putModeBack(path, current & ~kOthersAll); }

base::Status putModeBack(const fs::path& path, fs::perms mode) {
    std::error_code ec;
    fs::permissions(path, mode & fs::perms::mask, fs::perm_options::replace, ec);
    if (ec) return base::fail(base::fileError("chmod", path, ec));
    return {};
}

std::string modeText(fs::perms mode) {
    char text[8];
    auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<unsigned>(mode & fs::perms::mask), 8);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

std::optional<fs::perms> modeFromText(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    // The whole text must be one octal number: "648" stops at the 8, and "10000" is above 07777.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 07777) return std::nullopt;
    return static_cast<fs::perms>(value);
}

}  // namespace corvalet::toolcfg
