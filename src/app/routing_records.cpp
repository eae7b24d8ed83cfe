/*
 * Turns the routing records into JSON through the to_json overloads that nlohmann::json finds by
 * argument type; the settings reuse the option overload for each entry.
 */
#include "app/routing_records.h"

namespace corvalet::app {

void to_json(nlohmann::json& j, const EndpointStatus& v) {
    j = nlohmann::json::object();
    if (!v.Message.empty()) j["message"] = v.Message;
    j["url"] = v.URL;
    j["name"] = v.Name;
    j["region"] = v.Region;
    j["changed"] = v.Changed;
}

void to_json(nlohmann::json& j, const EndpointOption& v) {
    j = nlohmann::json{{"url", v.URL}, {"name", v.Name}, {"region", v.Region}};
}

void to_json(nlohmann::json& j, const EndpointSettings& v) {
    j = nlohmann::json::object();
    // Set up front so that an empty list is sent as [] and not left out.
    j["options"] = nlohmann::json::array();
    for (const auto& o : v.Options) j["options"].push_back(o);
    j["pinned"] = v.Pinned;
    j["active_url"] = v.ActiveURL;
}

}  // namespace corvalet::app
