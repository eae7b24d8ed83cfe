// Compiled by the test "base_ignored_result_refused", which expects the compiler to refuse it:
// an error dropped without a word must not build. The explicit (void) below must build.

#include "base/error.h"

namespace {

corvalet::base::Status save() { return corvalet::base::fail("磁盘已满"); }

void dropsTheError() { save(); }

// Intended: the check only needs one call that is allowed.
void saysWhy() { (void)save(); }

}  // namespace

int main() {
    dropsTheError();
    saysWhy();
}
