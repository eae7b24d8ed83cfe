#pragma once
// Sets environment variables for one test and puts the old values back afterwards.

#include "support/scoped_env.h"

namespace corvalet::testing {

using EnvGuard = ScopedEnv;

}  // namespace corvalet::testing
