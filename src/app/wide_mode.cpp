#include "app/wide_mode.h"

namespace corvalet::app {

void WideState::enter(WindowCtl& window) {
    std::lock_guard lock(mu);
    if (changed) return;  // keep the size saved by the first widening
    auto size = window.Size();
    if (size.width >= kWideWidth) return;
    w = size.width;
    h = size.height;
    changed = true;
    window.SetSize({kWideWidth, size.height});
}

void WideState::exit(WindowCtl& window) {
    std::lock_guard lock(mu);
    if (!changed) return;
    changed = false;
    window.SetSize({w, h});
}

}  // namespace corvalet::app
