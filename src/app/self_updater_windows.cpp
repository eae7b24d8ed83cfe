// Self-update on Windows: the setup program replaces the installation, wherever the client runs.

#include "app/self_updater.h"

namespace corvalet::app {

UpdateRoute SelfUpdater::route() const {
    return package() == selfupdate::Package::WindowsSetup ? UpdateRoute::SetupProgram : UpdateRoute::NotFromPackage;
}

base::Status SelfUpdater::installLinuxPackage(const selfupdate::Pending&) {
    return base::fail("这个系统不能安装 .deb 安装包");
}

}  // namespace corvalet::app
