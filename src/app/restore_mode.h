#pragma once
// The window-less mode that puts every taken-over tool back and ends.

#include <filesystem>
#include <ostream>

namespace corvalet::app {

// Exit status: 0 when every tool was restored and the state file could be opened, else 1.
int runRestoreMode(const std::filesystem::path& dataDir, std::ostream& err);

}  // namespace corvalet::app
