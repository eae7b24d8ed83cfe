#pragma once
// The window-less mode that puts every taken-over tool back and ends.

#include <filesystem>
#include <ostream>

#include "base/error.h"

namespace corvalet::app {

// Exit status: 0 when every tool was restored and the state file could be opened, else 1 (also
// when the data folder could not be determined: then nothing is restored and no log is written).
int runRestoreMode(const base::Result<std::filesystem::path>& dataDir, std::ostream& err);

}  // namespace corvalet::app
