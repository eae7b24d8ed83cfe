#include "toolrun/env.h"

namespace corvalet::toolrun {

// npm's global folder on Windows is APPDATA's npm folder, which the fixed locations name already.
std::string npmGlobalPrefix(const std::string&) { return {}; }

}  // namespace corvalet::toolrun
