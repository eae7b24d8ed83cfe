#pragma once
// What the line commands send to the page: the active line with the routing message, and the
// lines to choose from with the user's pin.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalet::app {

struct EndpointStatus {
    std::string Message;  // routing message or command feedback; left out when empty
    std::string URL;
    std::string Name;      // empty when the URL is not one of the built-in lines
    std::string Region;    // always empty
    bool Changed = false;  // the active line changed during this call

    bool operator==(const EndpointStatus&) const = default;
};

struct EndpointOption {
    std::string URL;
    std::string Name;
    std::string Region;  // always empty

    bool operator==(const EndpointOption&) const = default;
};

struct EndpointSettings {
    std::vector<EndpointOption> Options;  // the built-in lines in order
    std::string Pinned;                   // empty: automatic selection
    std::string ActiveURL;

    bool operator==(const EndpointSettings&) const = default;
};

void to_json(nlohmann::json& j, const EndpointStatus& v);
void to_json(nlohmann::json& j, const EndpointOption& v);
void to_json(nlohmann::json& j, const EndpointSettings& v);

}  // namespace corvalet::app
