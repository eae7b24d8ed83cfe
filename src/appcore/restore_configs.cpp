/*
 * Runs the restore without a window: it builds a takeover manager, attaches the state file to a
 * bare Core if it can be opened, and calls RestoreAll. Failures go to the given stream and to a
 * log in the data folder, and they decide the exit status.
 */
#include "appcore/restore_configs.h"

#include <fcntl.h>
#include <chrono>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "appcore/core.h"
#include "appcore/state.h"
#include "base/timefmt.h"

namespace corvalet::appcore {
namespace fs = std::filesystem;

namespace {

// Appends to the log, creating the file with owner-only permission; the folder must exist.
void appendLog(const fs::path& path, const std::string& line) {
#ifdef _WIN32
    // Binary mode keeps "\n" as one byte instead of turning it into "\r\n".
    int fd = ::_wopen(path.wstring().c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // The mode counts only when the file is created; an existing log keeps its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
#endif
    // Logging is best effort: the failure has already gone to the stream, and the exit status
    // doesn't depend on the log.
    if (fd < 0) return;
    std::size_t done = 0;
    // A write may take only part of the line, so the loop goes on from the first unwritten byte.
    while (done < line.size()) {
        auto n = ::write(fd, line.data() + done, static_cast<unsigned>(line.size() - done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

int reportRestoreFailure(const fs::path& dataDir, std::ostream& err, const base::Error& error) {
    err << "还原工具配置失败："
        << " " << error.text() << "\n";
    err.flush();
    if (dataDir.empty()) return 1;  // no data folder known: nowhere to keep a log
    std::string stamp = base::rfc3339Local(std::chrono::system_clock::now());
    appendLog(dataDir / "restore-configs.log", base::format("%s 还原工具配置失败：%v\n", {stamp, error.text()}));
    return 1;
}

int restoreConfigs(const std::shared_ptr<toolcfg::Manager>& manager, const fs::path& dataDir, std::ostream& err) {
    Core core;
    core.Takeover = manager;
    // Stays 1 after a state file error, even if every tool is then restored.
    int status = 0;
    // Without a readable state file every tool is still put back; only the choices stay recorded.
    if (auto store = OpenStore(dataDir / "state.json"); !store) {
        status = reportRestoreFailure(dataDir, err, store.error());
    } else {
        core.StateStore = *store;
    }
    if (auto restored = core.RestoreAll(); !restored) return reportRestoreFailure(dataDir, err, restored.error());
    return status;
}

int runRestoreConfigs(const fs::path& dataDir, std::ostream& err) {
    auto manager = toolcfg::NewManager(dataDir);
    // Without a manager no tool can be put back, so this ends the run.
    if (!manager) return reportRestoreFailure(dataDir, err, manager.error());
    return restoreConfigs(std::shared_ptr<toolcfg::Manager>(std::move(*manager)), dataDir, err);
}

}  // namespace corvalet::appcore
