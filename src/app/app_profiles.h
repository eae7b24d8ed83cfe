#pragma once
// The page's methods in front of the Core's profiles and custom configurations, and the launch
// hint flag. Each one first asks for the Core and returns the error that stopped it being made.

#include <functional>
#include <memory>

#include "app/binding_table.h"
#include "base/error.h"

namespace corvalet::appcore {
class Core;
}

namespace corvalet::app {

// The guard through which every Core-backed method gets the Core (App::requireCore).
using CoreSource = std::function<base::Result<std::shared_ptr<appcore::Core>>()>;

// Registers GetProfileState, SwitchAppToKey, SwitchAppProfile, GetKeyProfileConfig,
// SaveKeyProfileConfig, GetCustomConfigTemplates, ValidateCustomConfig, AddCustomConfig,
// GetCustomConfig, UpdateCustomConfig, RemoveCustomConfig, GetLaunchSkipHint, SetLaunchSkipHint.
void bindProfileMethods(BindingTable& table, CoreSource requireCore);

}  // namespace corvalet::app
