/*
 * Tells whether standard output is a terminal, on Windows also switching on its escape sequence
 * handling.
 */
#include "term/terminal_output.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace corvalet::term {

bool outputIsTerminal() {
#ifdef _WIN32
    HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!::_isatty(::_fileno(stdout)) || !::GetConsoleMode(h, &mode)) return false;
    // The mode bits already set are kept; a console that refuses the new one counts as no
    // terminal.
    return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return ::isatty(STDOUT_FILENO) == 1;
#endif
}

}  // namespace corvalet::term
