/*
 * Keeps variables in a map for a store that lives in memory, and supplies the base class defaults.
 * Holds goes through whichever Get the concrete store provides, so a store without its own fails
 * both calls.
 */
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

base::Result<std::optional<std::string>> MemEnv::Get(std::string_view name) {
    if (auto it = Vars.find(name); it != Vars.end()) return std::optional<std::string>(it->second);
    return std::optional<std::string>();
}

base::Result<std::optional<std::string>> EnvStore::Get(std::string_view) {
    return base::fail("这个环境存储不能读取变量");
}

base::Result<bool> EnvStore::Holds(std::string_view name, std::string_view value) {
    auto current = CV_TRY(Get(name));
    // An unset variable holds nothing, not even the empty string.
    return current && *current == value;
}

}  // namespace corvalet::toolcfg
