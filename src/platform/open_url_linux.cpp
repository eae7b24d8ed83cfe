#include "platform/open_url.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/spawn_posix.h"

namespace corvalet::platform {

base::Status openInBrowser(const std::string& url) {
    // The address is one argument of its own: no shell ever reads it.
    base::SpawnVectors command({"xdg-open", url});
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, command.program(), nullptr, nullptr, command.argv(), command.envp());
    if (rc != 0) return base::fail(base::errorf("打开链接失败：%s", {std::strerror(rc)}));
    // Reap the opener in the background so it does not linger as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace corvalet::platform
