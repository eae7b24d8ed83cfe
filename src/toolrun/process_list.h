#pragma once
// The processes running on this machine, with their image names and full image paths.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvalet::toolrun {

struct Proc {
    int PID = 0;
    std::string Name;  // image file name as the process list reports it, e.g. "codex.exe"
    std::string Path;  // full image path; empty when it cannot be read
    // Linux: the name the program was started as (/proc/<pid>/comm, at most 15 bytes), which
    // differs from the image's name when it was started through a link, as the native Claude
    // Code is (~/.local/bin/claude to a program named by its version). Windows: empty.
    std::string Command;
};

using Lister = std::function<base::Result<std::vector<Proc>>()>;

// Every process of the machine, not only the user's. A process whose path cannot be read (another
// user's, an elevated one) is listed with an empty path; only failing to list at all is an error.
// Windows: the Toolhelp snapshot, paths from the processes' full image names.
// Linux: /proc, the name being the file name of /proc/<pid>/exe, or its comm when that is unreadable.
base::Result<std::vector<Proc>> ListProcesses();

// This process's id.
int currentProcessId();

}  // namespace corvalet::toolrun
