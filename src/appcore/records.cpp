/*
 * Turns the Core's records into JSON for the page, in both the sorted and the ordered flavour of
 * nlohmann::json. Each shape is written once as a template over the JSON type J, and the to_json
 * overloads at the end only choose J. In the ordered flavour members come out in the order of the
 * assignments, so moving a line in a template changes the output.
 */
#include "appcore/records.h"

namespace corvalet::appcore {
namespace {

// Starting from an explicit object makes an empty map come out as {} and not as null.
template <typename J>
J textMap(const std::map<std::string, std::string>& m) {
    J out = J::object();
    for (auto& [name, value] : m) out[name] = value;
    return out;
}

template <typename J>
J profileInfo(const ProfileInfo& v) {
    J j = J::object();
    j["id"] = v.ID;
    j["kind"] = v.Kind;
    j["app"] = v.App;
    j["name"] = v.Name;
    j["key_id"] = v.KeyID;
    j["key_name"] = v.KeyName;
    j["endpoint"] = v.Endpoint;
    j["base_url"] = v.BaseURL;
    return j;
}

// Builds on textMap and profileInfo with the same J, so that the ordered form stays ordered at
// every level.
template <typename J>
J profileState(const ProfileState& v) {
    J j = J::object();
    j["current"] = textMap<J>(v.Current);
    // The explicit array gives [] when there are no profiles; a default-constructed J would be
    // written as null.
    J list = J::array();
    for (auto& p : v.Profiles) list.push_back(profileInfo<J>(p));
    j["profiles"] = std::move(list);
    return j;
}

// The files are converted by the JSON support of toolcfg::FileView itself, so their shape isn't
// decided here.
template <typename J>
J keyProfileConfig(const KeyProfileConfig& v) {
    J j = J::object();
    j["profile_id"] = v.ProfileID;
    j["app"] = v.App;
    j["name"] = v.Name;
    J files = J::array();
    for (auto& f : v.Files) files.push_back(J(f));
    j["files"] = std::move(files);
    return j;
}

template <typename J>
J saveKeyProfileResult(const SaveKeyProfileResult& v) {
    J j = J::object();
    J ignored = J::array();
    for (auto& i : v.Ignored) ignored.push_back(J(i));
    j["ignored"] = std::move(ignored);
    // The member appears only when there is an error, so a reader must take its absence as a
    // successful rename or none attempted.
    if (!v.RenameError.empty()) j["rename_error"] = v.RenameError;
    return j;
}

// Takes the four fields singly because CustomConfigInfo and CustomConfigDetail are unrelated types
// that share these members.
template <typename J>
J customInfo(const std::string& id, const std::string& app, const std::string& name, const std::string& baseURL) {
    J j = J::object();
    j["id"] = id;
    j["app"] = app;
    j["name"] = name;
    j["base_url"] = baseURL;
    return j;
}

template <typename J>
J endpointStatus(const EndpointStatus& v) {
    J j = J::object();
    j["url"] = v.URL;
    j["name"] = v.Name;
    j["region"] = v.Region;
    j["changed"] = v.Changed;
    return j;
}

// Names, URL and both flags are always written; the list, the reason and the two times are left
// out while they hold their defaults.
template <typename J>
J lineSwitch(const LineSwitch& v) {
    J j = J::object();
    j["from_name"] = v.FromName;
    j["to_name"] = v.ToName;
    j["to_url"] = v.ToURL;
    j["claude_code"] = v.ClaudeCode;
    if (!v.NeedsRestart.empty()) j["needs_restart"] = v.NeedsRestart;
    j["can_undo"] = v.CanUndo;
    if (!v.Reason.empty()) j["reason"] = v.Reason;
    // Zero stands for "not set", so a time of 0 can't be told apart from a missing one in the
    // JSON.
    if (v.FromMs != 0) j["from_ms"] = v.FromMs;
    if (v.ToMs != 0) j["to_ms"] = v.ToMs;
    return j;
}

}  // namespace

// The library finds these overloads by argument-dependent lookup. They must therefore stay in the
// namespace of the records, outside the unnamed one.
void to_json(nlohmann::json& j, const ProfileInfo& v) { j = profileInfo<nlohmann::json>(v); }
void to_json(nlohmann::ordered_json& j, const ProfileInfo& v) { j = profileInfo<nlohmann::ordered_json>(v); }
void to_json(nlohmann::json& j, const ProfileState& v) { j = profileState<nlohmann::json>(v); }
void to_json(nlohmann::ordered_json& j, const ProfileState& v) { j = profileState<nlohmann::ordered_json>(v); }
void to_json(nlohmann::json& j, const KeyProfileConfig& v) { j = keyProfileConfig<nlohmann::json>(v); }
void to_json(nlohmann::ordered_json& j, const KeyProfileConfig& v) { j = keyProfileConfig<nlohmann::ordered_json>(v); }
void to_json(nlohmann::json& j, const SaveKeyProfileResult& v) { j = saveKeyProfileResult<nlohmann::json>(v); }
void to_json(nlohmann::ordered_json& j, const SaveKeyProfileResult& v) {
    j = saveKeyProfileResult<nlohmann::ordered_json>(v);
}
void to_json(nlohmann::json& j, const CustomConfigInfo& v) {
    j = customInfo<nlohmann::json>(v.ID, v.App, v.Name, v.BaseURL);
}
void to_json(nlohmann::ordered_json& j, const CustomConfigInfo& v) {
    j = customInfo<nlohmann::ordered_json>(v.ID, v.App, v.Name, v.BaseURL);
}
void to_json(nlohmann::json& j, const CustomConfigDetail& v) {
    j = customInfo<nlohmann::json>(v.ID, v.App, v.Name, v.BaseURL);
    // Added after the shared members, so "files" comes last in the ordered form.
    j["files"] = textMap<nlohmann::json>(v.Files);
}
void to_json(nlohmann::ordered_json& j, const CustomConfigDetail& v) {
    j = customInfo<nlohmann::ordered_json>(v.ID, v.App, v.Name, v.BaseURL);
    j["files"] = textMap<nlohmann::ordered_json>(v.Files);
}
void to_json(nlohmann::json& j, const EndpointStatus& v) { j = endpointStatus<nlohmann::json>(v); }
void to_json(nlohmann::ordered_json& j, const EndpointStatus& v) { j = endpointStatus<nlohmann::ordered_json>(v); }
void to_json(nlohmann::json& j, const LineSwitch& v) { j = lineSwitch<nlohmann::json>(v); }
void to_json(nlohmann::ordered_json& j, const LineSwitch& v) { j = lineSwitch<nlohmann::ordered_json>(v); }

}  // namespace corvalet::appcore
