#pragma once
// The window-less restore mode ("--restore-configs"): puts back every tool configuration the
// client has taken over and reports the outcome through the exit status. Meant for an uninstaller
// or a user who wants every tool back as it was. Takes no single-instance lock.

#include <filesystem>
#include <memory>
#include <ostream>

#include "base/error.h"
#include "toolcfg/manager.h"

namespace corvalet::appcore {

// Exit status: 0 when every tool was restored and the state file could be opened; 1 otherwise.
int runRestoreConfigs(const std::filesystem::path& dataDir, std::ostream& err);

// Restores with the given takeover manager; the state file is optional for the restore itself.
int restoreConfigs(const std::shared_ptr<toolcfg::Manager>& manager, const std::filesystem::path& dataDir,
                   std::ostream& err);

// Writes the failure to the stream and appends it to restore-configs.log in the data folder (never
// creating the folder; an empty folder, one that could not be determined, gets no log). Always 1.
int reportRestoreFailure(const std::filesystem::path& dataDir, std::ostream& err, const base::Error& error);

}  // namespace corvalet::appcore
