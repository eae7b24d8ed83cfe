#pragma once
// Making the Core at start: the state file, the takeover manager, and the clean-up of temporary
// files that writes cut off by an earlier run left behind.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/feature_context.h"
#include "appcore/key_ref.h"
#include "base/error.h"

namespace corvalet::app {

struct CoreHooks {
    std::function<std::vector<appcore::KeyRef>()> keys;  // the account's cached keys
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
};

// The Core over the state file in the settings' data folder, or the error (already logged) that
// stopped it from being made.
base::Result<std::shared_ptr<appcore::Core>> openCore(const AppSettings& settings, CoreHooks hooks);

}  // namespace corvalet::app
