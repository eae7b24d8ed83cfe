// corvalet-term: the `corvalet` command of a terminal, and the run-tool mode the desktop client
// starts in a new console.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

#include "consolelaunch/cli.h"
#include "base/path_text.h"

namespace {

// The arguments without the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    for (int i = 1; wide && i < n; ++i) out.push_back(corvalet::base::pathToUtf8(std::filesystem::path(wide[i])));
    if (wide) ::LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Every message is UTF-8 Chinese text.
    ::SetConsoleOutputCP(CP_UTF8);
    // The messages carry their own line breaks; text mode would turn the "\r\n" of the run-tool
    // mode into "\r\r\n" and the usage text's line feeds into "\r\n".
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
    return corvalet::consolelaunch::Main(arguments(argc, argv), std::cout, std::cerr);
}
