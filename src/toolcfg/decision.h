#pragma once
// What a merge restore decides for a tool file.

#include <string>

namespace corvalet::toolcfg {

struct RestoreDecision {
    bool Delete = false;  // remove the file (it did not exist before the takeover)
    std::string Content;  // otherwise: the bytes to write
};

}  // namespace corvalet::toolcfg
