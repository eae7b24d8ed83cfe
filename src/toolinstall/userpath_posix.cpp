#include "toolinstall/userpath.h"

namespace corvalet::toolinstall {

// Other systems have no per-user PATH value to edit; the installer that would need it does not
// run there either.
base::Result<bool> AddToUserPath(const std::string&) { return base::fail("用户 PATH 只在 Windows 上修改"); }

}  // namespace corvalet::toolinstall
