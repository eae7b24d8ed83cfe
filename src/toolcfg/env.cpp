#include "toolcfg/env.h"

namespace corvalet::toolcfg {

base::Status MemEnv::Set(std::string_view name, std::string_view value) {
    Vars.insert_or_assign(std::string(name), std::string(value));
    return {};
}

base::Status MemEnv::Unset(std::string_view name) {
    if (auto it = Vars.find(name); it != Vars.end()) Vars.erase(it);
    return {};
}

}  // namespace corvalet::toolcfg
