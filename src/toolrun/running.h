#pragma once
// Which processes of a tool are running, for example before its program is replaced.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolrun/process_list.h"
#include "toolrun/records.h"

namespace corvalet::toolrun {

// The listed processes whose image name belongs to the tool, except the own process. Fails for
// an unknown slug and with the lister's own error.
base::Result<std::vector<CliProcessInfo>> Running(std::string_view slug, const Lister& lister, int ownPID);

// The processes of the tool that run the given program: those whose path is the same file, and
// those whose path could not be read. A program that is not native (a launcher script) has no
// process of its own to recognise, so the answer is empty without listing anything.
base::Result<std::vector<CliProcessInfo>> RunningAt(std::string_view slug, const std::string& exePath,
                                                    const Lister& lister, int ownPID);

}  // namespace corvalet::toolrun
