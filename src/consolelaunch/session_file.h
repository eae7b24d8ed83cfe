#pragma once
// The Claude Code settings file of one terminal launch. It holds the key, so it is private, and
// it lives exactly as long as the run: the launcher keeps it open, which marks it as in use, so
// that another launcher's clean-up of files left by killed runs (older than a day) passes over
// the file of a session that still runs, however long that session lasts.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace corvalet::consolelaunch {

class SessionFile {
public:
    // A new file "claude-session-" + random digits + ".json" in the folder (made private when
    // missing) holding the content. A write or close failure removes it and gives
    // "无法创建本次启动配置"; folder and creation errors are returned as they are.
    static base::Result<std::unique_ptr<SessionFile>> create(const std::filesystem::path& dir,
                                                             std::string_view content);

    // Leaves the file in place; it is then no longer marked in use.
    ~SessionFile();
    SessionFile(const SessionFile&) = delete;
    SessionFile& operator=(const SessionFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Ends the mark and deletes the file.
    void remove();

private:
    SessionFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    void release();

    std::filesystem::path path_;
    std::intptr_t handle_;  // open for the run: Linux a file descriptor holding a lock, Windows a HANDLE
};

// Deletes a session file unless a running launch holds it. Errors are ignored.
void removeUnlessInUse(const std::filesystem::path& file);

}  // namespace corvalet::consolelaunch
