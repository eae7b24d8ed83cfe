#pragma once
// The page's methods in front of the Core's profiles and custom configurations, and the launch
// hint flag. Each one first asks for the Core and returns the error that stopped it being made.
//
// Binds: GetProfileState, SwitchAppToKey, SwitchAppProfile, GetKeyProfileConfig,
// SaveKeyProfileConfig, GetCustomConfigTemplates, ValidateCustomConfig, AddCustomConfig,
// GetCustomConfig, UpdateCustomConfig, RemoveCustomConfig, GetLaunchSkipHint, SetLaunchSkipHint.
// Threads: the call threads. No task of its own.
// Locks: none of its own; the Core's lock inside each call.

#include "app/binding_table.h"
#include "app/feature_context.h"

namespace corvalet::app {

class ProfileMethods {
public:
    explicit ProfileMethods(FeatureContext ctx) : ctx_(std::move(ctx)) {}

    void bind(BindingTable& table);

private:
    void bindProfiles(BindingTable& table);
    void bindCustomConfigs(BindingTable& table);
    void bindLaunchHint(BindingTable& table);

    FeatureContext ctx_;
};

}  // namespace corvalet::app
