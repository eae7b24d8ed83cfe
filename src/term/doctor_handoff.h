#pragma once
// `corvalet doctor …` in corvalet-term. Windows: the diagnosis runs in this process (its HTTP stack
// is part of the system). Linux: this process becomes corvalet-doctor from its own folder, so that
// the launcher itself never links the HTTP stack.

#include <string>
#include <vector>

namespace corvalet::term {

// The doctor's exit status (0: nothing needs attention, 1: something does, 2: bad arguments or the
// doctor could not be started).
int runDoctor(const std::vector<std::string>& args);

}  // namespace corvalet::term
