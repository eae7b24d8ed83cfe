#pragma once
// The Windows process creation behind StartInConsole, split in two so that what would be handed
// to CreateProcessW can be checked without opening a console window: the record of the creation,
// built from the launch record, and the creation itself.

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "toolrun/launch.h"

namespace corvalet::toolrun {

struct ProcessCreation {
    std::string Application;  // the executable's path (UTF-8)
    std::string CommandLine;  // passed verbatim
    std::u16string EnvBlock;  // the Unicode environment block, already terminated
    std::string Dir;          // working folder; empty keeps the creator's
    DWORD Flags = 0;
};

// What StartInConsole creates for the launch record: the run-tool hand-off, cmd.exe for a batch
// file, or the program itself; the base environment followed by the record's additions; a new
// console and a Unicode environment.
base::Result<ProcessCreation> consoleProcessCreation(const ToolLaunch& launch, const std::string& wrapper,
                                                     const std::vector<std::string>& baseEnv);

// Creates the process and forgets it: no handle is inherited and both of its handles are closed
// at once. The operating system's error is returned unchanged.
base::Status createProcess(const ProcessCreation& creation);

}  // namespace corvalet::toolrun
