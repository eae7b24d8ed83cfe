// corvalet-term: the `corvalet` command of a terminal, and the run-tool mode the desktop client
// starts in a new console.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#endif

#include "base/program_args.h"
#include "consolelaunch/cli.h"
#include "term/doctor_handoff.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    // Every message is UTF-8 Chinese text.
    ::SetConsoleOutputCP(CP_UTF8);
    // The messages carry their own line breaks; text mode would turn the "\r\n" of the run-tool
    // mode into "\r\r\n" and the usage text's line feeds into "\r\n".
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
    auto args = corvalet::base::programArguments(argc, argv);
    if (!args.empty() && args.front() == "doctor") {
        return corvalet::term::runDoctor({args.begin() + 1, args.end()});
    }
    return corvalet::consolelaunch::Main(args, std::cout, std::cerr);
}
