// Putting the folder of a freshly installed Claude Code on the user's PATH.

#include <filesystem>

#include "base/path_text.h"
#include "toolinstall/native.h"
#include "toolinstall/ticket.h"

namespace corvalet::toolinstall {

// A PATH change that fails is only reported as a "verify" message and not returned, so the caller
// carries on either way. With AddToPath unset or home empty, nothing happens.
void Native::ensureOnPath(const std::string& home, const ProgressFn& progress, const std::string& logPath) {
    if (!AddToPath || home.empty()) return;
    auto dir = base::pathFromUtf8(home) / ".local" / "bin";
    std::string folder = base::pathToUtf8(dir);
    std::error_code ec;
    auto exe = dir / "claude.exe";
    // With an error_code, exists returns false instead of throwing, so a file that cannot be
    // examined also leaves PATH untouched.
    if (!std::filesystem::exists(exe, ec) || std::filesystem::is_directory(exe, ec)) return;
    auto added = AddToPath(folder);
    auto publish = [&](std::string message) {
        if (progress)
            progress({.Tool = "claude-code", .Phase = "verify", .Message = std::move(message), .LogPath = logPath});
    };
    if (!added) {
        // Success without a change stays silent.
        publish("未能把 " + folder + " 加入用户 PATH（" + shortReason(added.error()) +
                "），请手动添加后再在终端里使用 claude");
    } else if (added->changed) {
        publish("已把 " + folder + " 加入用户 PATH，新打开的终端生效");
    }
}

}  // namespace corvalet::toolinstall
