#pragma once
// UTF-8 ⇄ UTF-16 for the Windows API, under the platform layer's names.

#include "base/wide_text_windows.h"

namespace corvalet::platform {

using base::narrow;
using base::widen;

}  // namespace corvalet::platform
