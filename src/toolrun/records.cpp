/*
 * Converts tool states and process entries to JSON objects through the to_json overloads that
 * nlohmann::json finds by argument-dependent lookup, which depends on their name and namespace.
 */
#include "toolrun/records.h"

namespace corvalet::toolrun {

void to_json(nlohmann::json& j, const ToolState& s) {
    j = nlohmann::json{{"tool", s.Tool},
                       {"name", s.Name},
                       {"kind", s.Kind},
                       {"state", s.State},
                       {"installed_version", s.InstalledVersion},
                       {"bin_path", s.BinPath},
                       {"latest_version", s.LatestVersion},
                       {"size", s.Size},
                       {"price", s.Price},
                       {"free_for_subscriber", s.FreeForSub}};
    // These two keys are left out when empty, so a reader must accept their absence; the keys
    // above are present even with empty values.
    if (!s.UpdateError.empty()) j["update_error"] = s.UpdateError;
    if (!s.Source.empty()) j["source"] = s.Source;
}

void to_json(nlohmann::json& j, const CliProcessInfo& p) {
    j = nlohmann::json{{"pid", p.PID}, {"name", p.Name}, {"path", p.Path}};
}

}  // namespace corvalet::toolrun
