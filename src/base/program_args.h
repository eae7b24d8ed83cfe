#pragma once
// The program's arguments, without its name, as UTF-8. On Windows argv is in the ANSI code page,
// which cannot hold every name (a folder called 张三 on an English system), so the arguments are
// read again from the wide command line.

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "base/wide_text_windows.h"
#endif

namespace corvalet::base {

inline std::vector<std::string> programArguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    for (int i = 1; wide && i < n; ++i) out.push_back(narrow(wide[i]));
    if (wide) ::LocalFree(wide);
#else
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

}  // namespace corvalet::base
