#pragma once
// The user PATH in the registry (HKEY_CURRENT_USER\Environment, value "Path"): what only Windows has.

#include "toolinstall/userpath.h"

namespace corvalet::toolinstall {

// WM_SETTINGCHANGE "Environment" to every top-level window (5 s each, hung ones skipped), so that
// Explorer hands the new PATH to the programs it starts later.
void broadcastEnvChange();

}  // namespace corvalet::toolinstall
