#pragma once
// The rules of starting programs on Windows, kept portable so that they are checked everywhere:
// which files can be started and how, the cmd.exe command line for a batch file, argument
// quoting, the Unicode environment block, and how an exit code is shown.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvalet::toolrun {

// The extension from the last dot after the last slash or backslash, lower-cased; empty if none.
std::string windowsExtension(std::string_view path);

// ".bat" or ".cmd" in any letter case.
bool isBatchFile(std::string_view path);

// The command line that runs a batch file through the command interpreter without letting any
// character of its path be read as a command. Every "%" becomes "%%cd:~,%", which cmd.exe
// expands to a lone "%" instead of to a variable.
base::Result<std::string> batchCommandLine(std::string_view interpreter, std::string_view script);

// ComSpec, else SystemRoot\System32\cmd.exe; empty when neither is known. getEnv reads a variable.
std::string comSpec(const std::function<std::string(const char*)>& getEnv);

// One argument as CommandLineToArgvW reads it back: quoted when empty or holding a space, tab or
// double quote; backslashes before a double quote (and before the closing quote) doubled.
std::string quoteWindowsArg(std::string_view arg);
// The program and its arguments joined with that quoting.
std::string joinWindowsCommandLine(const std::vector<std::string>& argv);
// The command line a process is created with: the verbatim one when there is one (cmd.exe's for a
// batch file), else the program and its arguments joined with that quoting.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args,
                               const std::string& verbatim);

// The entries of an environment block in order: a name seen before (letter case ignored)
// replaces the earlier entry at its place; empty entries are skipped. A name is the text before
// the first "=" that is not the first character.
std::vector<std::string> envBlockEntries(const std::vector<std::string>& entries);
// Those entries as UTF-16, each ended by NUL, the block ended by one more NUL (two for an empty
// list). Fails for an entry holding NUL or text that is not UTF-8.
base::Result<std::u16string> envBlock(const std::vector<std::string>& entries);

// Decimal up to 65535, else "0x" and the low 32 bits in upper-case hexadecimal, so that a
// Windows status code reads as one (-1 gives 0xFFFFFFFF).
std::string formatExitCode(std::int64_t code);

// One console input record, only the fields the key wait reads.
struct InputRecord {
    std::uint16_t EventType = 0;  // 1: key event
    bool KeyDown = false;
    std::uint16_t VKey = 0;
};
// Whether the record ends the wait for a key: a key press other than a modifier or lock key.
bool endsKeyWait(const InputRecord& record);

}  // namespace corvalet::toolrun
