// corvalet-setup-helper: what the Windows setup program cannot do safely in its own script
// language, whose strings end at 1024 characters (a user PATH is often longer):
//   path-add FOLDER      add the folder to the user's PATH (no duplicate, type and entries kept)
//   path-remove FOLDER   take the folder out of the user's PATH again
//   is-running EXE       whether a client started from EXE runs: exit status 0 yes, 3 no
//   close-client EXE MS  ask every running client started from EXE to quit, and wait for them
// Exit status 0 on success, 1 on failure (the reason on standard error), 2 for a wrong command.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/wide_text_windows.h"
#include "setuphelper/close_client.h"
#include "toolinstall/userpath_windows.h"

namespace {

std::vector<std::string> arguments() {
    std::vector<std::string> out;
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    for (int i = 1; wide && i < n; ++i) out.push_back(corvalet::base::narrow(wide[i]));
    if (wide) ::LocalFree(wide);
    return out;
}

int failed(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

}  // namespace

int main() {
    using namespace corvalet;
    auto args = arguments();
    if (args.size() == 2 && (args[0] == "path-add" || args[0] == "path-remove")) {
        auto changed =
            args[0] == "path-add" ? toolinstall::AddToUserPath(args[1]) : toolinstall::RemoveFromUserPath(args[1]);
        return changed ? 0 : failed(changed.error().text());
    }
    if (args.size() == 2 && args[0] == "is-running") return setuphelper::clientRunning(args[1]) ? 0 : 3;
    if (args.size() == 3 && args[0] == "close-client") {
        char* end = nullptr;
        unsigned long ms = std::strtoul(args[2].c_str(), &end, 10);
        if (args[2].empty() || *end != '\0') return 2;
        auto closed = setuphelper::closeClient(args[1], ms);
        return closed ? 0 : failed(closed.error().text());
    }
    std::fprintf(
        stderr,
        "usage: corvalet-setup-helper path-add|path-remove FOLDER | is-running EXE | close-client EXE MILLISECONDS\n");
    return 2;
}
