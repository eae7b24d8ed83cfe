#include "toolinstall/userpath.h"

namespace corvalet::toolinstall {

bool sameFolderText(std::string_view a, std::string_view b) { return a == b; }

// Other systems have no per-user PATH value to edit; the installer and the setup helper that
// would need it do not run there either.
base::Result<PathChange> AddToUserPath(std::string_view) { return base::fail("用户 PATH 只在 Windows 上修改"); }

base::Result<PathChange> RemoveFromUserPath(std::string_view) { return base::fail("用户 PATH 只在 Windows 上修改"); }

}  // namespace corvalet::toolinstall
