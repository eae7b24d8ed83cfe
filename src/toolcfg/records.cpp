/*
 * Turns the manager's records and the viewer's types into JSON, and takeover records back from it.
 * One template body each for Record and FileView serves both the sorted nlohmann::json and
 * ordered_json, which keeps insertion order; the to_json overloads let the library convert these
 * types implicitly. Reading goes member by member through field, and the first error ends it.
 */
#include "toolcfg/records.h"

namespace corvalet::toolcfg {
namespace {

// Members left out here are those whose absence reads back as the same value: with AddedModel
// false no "added_model" is written, and recordFromJson leaves the field at false. In ordered_json
// the order of these assignments is the order of the output.
template <typename J>
J recordJson(const Record& r) {
    J j = J::object();
    j["tool"] = r.Tool;
    j["mode"] = r.Mode;
    j["file"] = r.File;
    j["existed"] = r.Existed;
    j["backup"] = r.Backup;
    if (!r.Endpoint.empty()) j["endpoint"] = r.Endpoint;
    j["written_sha256"] = r.WrittenSHA;
    if (r.AddedModel) j["added_model"] = true;
    if (r.EnvSet) j["env_set"] = true;
    j["applied_at"] = r.AppliedAt;
    if (!r.ProfileHint.empty()) j["profile_hint"] = r.ProfileHint;
    if (!r.FileMode.empty()) j["file_mode"] = r.FileMode;
    return j;
}

template <typename J>
void listJson(J& j, const char* key, const std::vector<std::string>& list) {
    // Assigned before the loop so that an empty list comes out as [] and not as null.
    j[key] = J::array();
    for (const auto& s : list) j[key].push_back(s);
}

template <typename J>
J viewJson(const FileView& v) {
    J j = J::object();
    j["path"] = v.Path;
    j["language"] = v.Language;
    j["text"] = v.Text;
    listJson(j, "managed", v.Managed);
    listJson(j, "yours", v.Yours);
    listJson(j, "removed", v.Removed);
    listJson(j, "disk", v.Disk);
    return j;
}

// Reads one optional member with the type the manifest gives it; a wrong type is an error.
template <typename T>
base::Status field(const nlohmann::ordered_json& j, const char* key, T& out) {
    auto it = j.find(key);
    // Absent and null both leave out untouched, so the caller's default stands.
    if (it == j.end() || it->is_null()) return {};
    if constexpr (std::is_same_v<T, bool>) {
        // Nothing is converted: 1 or "true" for a boolean is an error.
        if (!it->is_boolean()) return base::fail(base::errorf("记录字段 %q 不是布尔值", {key}));
        out = it->template get<bool>();
    } else {
        if (!it->is_string()) return base::fail(base::errorf("记录字段 %q 不是字符串", {key}));
        out = it->template get<std::string>();
    }
    return {};
}

}  // namespace

nlohmann::ordered_json recordToJson(const Record& r) { return recordJson<nlohmann::ordered_json>(r); }

// An empty object gives a default Record, since every member is optional here. Unknown members are
// ignored, so they are gone once the record is written again.
base::Result<Record> recordFromJson(const nlohmann::ordered_json& j) {
    if (!j.is_object()) return base::fail("接管记录不是 JSON 对象");
    Record r;
    CV_TRY_STATUS(field(j, "tool", r.Tool));
    CV_TRY_STATUS(field(j, "mode", r.Mode));
    CV_TRY_STATUS(field(j, "file", r.File));
    CV_TRY_STATUS(field(j, "existed", r.Existed));
    CV_TRY_STATUS(field(j, "backup", r.Backup));
    CV_TRY_STATUS(field(j, "endpoint", r.Endpoint));
    CV_TRY_STATUS(field(j, "written_sha256", r.WrittenSHA));
    CV_TRY_STATUS(field(j, "added_model", r.AddedModel));
    CV_TRY_STATUS(field(j, "env_set", r.EnvSet));
    CV_TRY_STATUS(field(j, "applied_at", r.AppliedAt));
    CV_TRY_STATUS(field(j, "profile_hint", r.ProfileHint));
    CV_TRY_STATUS(field(j, "file_mode", r.FileMode));
    return r;
}

void to_json(nlohmann::json& j, const Record& r) { j = recordJson<nlohmann::json>(r); }
void to_json(nlohmann::ordered_json& j, const Record& r) { j = recordJson<nlohmann::ordered_json>(r); }
void to_json(nlohmann::json& j, const FileView& v) { j = viewJson<nlohmann::json>(v); }
void to_json(nlohmann::ordered_json& j, const FileView& v) { j = viewJson<nlohmann::ordered_json>(v); }
void to_json(nlohmann::json& j, const Ignored& v) { j = nlohmann::json{{"path", v.Path}, {"key", v.Key}}; }
// Built by assignment to fix the order: path, then key.
void to_json(nlohmann::ordered_json& j, const Ignored& v) {
    j = nlohmann::ordered_json::object();
    j["path"] = v.Path;
    j["key"] = v.Key;
}
void to_json(nlohmann::json& j, const Template& v) {
    j = nlohmann::json{{"path", v.Path}, {"language", v.Language}, {"template", v.Template}};
}
void to_json(nlohmann::ordered_json& j, const Template& v) {
    j = nlohmann::ordered_json::object();
    j["path"] = v.Path;
    j["language"] = v.Language;
    j["template"] = v.Template;
}

}  // namespace corvalet::toolcfg
