// The Windows user environment: HKEY_CURRENT_USER\Environment, announced with WM_SETTINGCHANGE.

#include <windows.h>

#include "toolcfg/env.h"

namespace corvalet::toolcfg {

base::Status UserEnv::Set(std::string_view, std::string_view) { return base::fail("not yet available"); }
base::Status UserEnv::Unset(std::string_view) { return base::fail("not yet available"); }
UserEnv::UserEnv() = default;
base::Result<std::optional<std::string>> UserEnv::Get(std::string_view) { return base::fail("not yet available"); }

}  // namespace corvalet::toolcfg
