/*
 * Passes the data folder to the restore routine, or reports why there is none, and returns the
 * exit status.
 */
#include "app/restore_mode.h"

#include "appcore/restore_configs.h"

namespace corvalet::app {

int runRestoreMode(const base::Result<std::filesystem::path>& dataDir, std::ostream& err) {
    if (!dataDir) return appcore::reportRestoreFailure({}, err, dataDir.error());
    return appcore::runRestoreConfigs(*dataDir, err);
}

}  // namespace corvalet::app
