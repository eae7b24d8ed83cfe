#include "app/restore_mode.h"

#include "appcore/restore_configs.h"

namespace corvalet::app {

int runRestoreMode(const std::filesystem::path& dataDir, std::ostream& err) {
    return appcore::runRestoreConfigs(dataDir, err);
}

}  // namespace corvalet::app
