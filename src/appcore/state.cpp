/*
 * Holds the client's State in memory and keeps it in a JSON file. OpenStore reads the file once
 * through decodeState; after that, view reads the memory copy and update changes it, both under
 * the store's mutex. Each successful update writes the whole document again through encodeState
 * and writeAtomic. Decoding is strict about types but lenient about null and absent members, which
 * keep their defaults.
 */
#include "appcore/state.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/path_text.h"
#include "base/stale_temps.h"

namespace corvalet::appcore {
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Integers, unsigned numbers and floats are separate types in the library; the default case gives
// them one name.
std::string kindOf(const json& v) {
    switch (v.type()) {
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        case json::value_t::string:
            return "string";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::null:
            return "null";
        default:
            return "number";
    }
}

// Names the kind of the offending value and its place, not its content, because a custom
// configuration may contain credentials.
Error typeError(const json& v, std::string_view where, std::string_view expected) {
    return base::errorf("cannot decode %s into %q (%s expected)", {kindOf(v), where, expected});
}

// A null leaves the zero value in place, as for a member that is absent.
Status decodeText(const json& v, std::string& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::fail(typeError(v, where, "string"));
    out = v.get<std::string>();
    return {};
}

// Accepts whole numbers that fit a signed 64-bit integer. A value such as 1.5 or 1e3 is parsed as
// a float and gets the type error.
Status decodeInt(const json& v, std::int64_t& out, std::string_view where) {
    if (v.is_null()) return {};
    // The library calls unsigned values integers as well, and its parser stores non-negative
    // numbers as unsigned. So -5 is taken here and 7 goes to the next branch.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return {};
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Without this test the cast would wrap: 9223372036854775807 still fits, while
        // 9223372036854775808 is reported as an overflow.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(u);
            return {};
        }
        return base::fail(base::errorf("number %v overflows %q", {v.dump(), where}));
    }
    return base::fail(typeError(v, where, "integer"));
}

Status decodeTextMap(const json& v, std::map<std::string, std::string>& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::fail(typeError(v, where, "object"));
    for (auto& [name, value] : v.items()) {
        std::string text;
        // The place grows with the name, so a bad value for codex is reported as "current.codex".
        // A null value still creates an entry, with empty text.
        CV_TRY_STATUS(decodeText(value, text, std::string(where) + "." + name));
        out[name] = std::move(text);
    }
    return {};
}

// Fills one custom profile. A null item is accepted and leaves the profile empty, and unknown
// members are skipped.
Status decodeCustom(const json& v, CustomProfile& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::fail(typeError(v, "custom[]", "object"));
    for (auto& [name, value] : v.items()) {
        // The macro stands without braces in an else-if chain, so it has to expand to a single
        // statement.
        if (name == "id")
            CV_TRY_STATUS(decodeText(value, out.ID, "custom[].id"));
        else if (name == "app")
            CV_TRY_STATUS(decodeText(value, out.App, "custom[].app"));
        else if (name == "name")
            CV_TRY_STATUS(decodeText(value, out.Name, "custom[].name"));
        else if (name == "base_url")
            CV_TRY_STATUS(decodeText(value, out.BaseURL, "custom[].base_url"));
        else if (name == "files")
            CV_TRY_STATUS(decodeTextMap(value, out.Files, "custom[].files"));
    }
    return {};
}

// Fills s member by member and stops at the first bad one. By then s may be half filled;
// decodeState drops it in that case.
Status decodeInto(const json& doc, State& s) {
    if (doc.is_null()) return {};
    if (!doc.is_object()) return base::fail(typeError(doc, "state", "object"));
    for (auto& [name, value] : doc.items()) {
        if (name == "version") {
            CV_TRY_STATUS(decodeInt(value, s.Version, "version"));
        } else if (name == "current") {
            CV_TRY_STATUS(decodeTextMap(value, s.Current, "current"));
        } else if (name == "custom") {
            // Null leaves Custom unset, whereas [] below sets it to an empty list. encodeState
            // keeps the difference by writing null and [] again.
            if (value.is_null()) continue;
            if (!value.is_array()) return base::fail(typeError(value, "custom", "array"));
            // Collected in a local list, so Custom is set only once all items have decoded.
            std::vector<CustomProfile> list;
            for (auto& item : value) {
                CustomProfile p;
                CV_TRY_STATUS(decodeCustom(item, p));
                list.push_back(std::move(p));
            }
            s.Custom = std::move(list);
        } else if (name == "pinned_endpoint") {
            CV_TRY_STATUS(decodeText(value, s.PinnedEndpoint, "pinned_endpoint"));
        } else if (name == "active_endpoint") {
            CV_TRY_STATUS(decodeText(value, s.ActiveEndpoint, "active_endpoint"));
        } else if (name == "prev_endpoint") {
            CV_TRY_STATUS(decodeText(value, s.PrevEndpoint, "prev_endpoint"));
        } else if (name == "working_dirs") {
            CV_TRY_STATUS(decodeTextMap(value, s.WorkingDirs, "working_dirs"));
        } else if (name == "skip_launch_hint") {
            if (value.is_null()) continue;
            if (!value.is_boolean()) return base::fail(typeError(value, "skip_launch_hint", "boolean"));
            s.SkipLaunchHint = value.get<bool>();
        } else if (name == "read_announcements") {
            if (value.is_null()) continue;
            if (!value.is_array()) return base::fail(typeError(value, "read_announcements", "array"));
            // Ids are kept as they stand in the file; sorting and removal of duplicates happen in
            // Core::MarkAnnouncementsRead.
            for (auto& item : value) {
                std::int64_t id = 0;
                CV_TRY_STATUS(decodeInt(item, id, "read_announcements[]"));
                s.ReadAnnouncements.push_back(id);
            }
        }
        // Members this version does not know are dropped; the next write leaves them out.
    }
    return {};
}

// std::map iterates in byte order of the names, which is the order the file wants.
ojson textMap(const std::map<std::string, std::string>& m) {
    ojson out = ojson::object();
    for (auto& [name, value] : m) out[name] = value;
    return out;
}

}  // namespace

// Writes the whole state as indented text with a final newline. The ordered JSON type keeps
// members in the order of the assignments below, so equal states give equal bytes.
std::string encodeState(const State& s) {
    ojson doc = ojson::object();
    doc["version"] = s.Version;
    doc["current"] = textMap(s.Current);
    if (s.Custom) {
        ojson list = ojson::array();
        for (auto& p : *s.Custom) {
            ojson item = ojson::object();
            item["id"] = p.ID;
            item["app"] = p.App;
            item["name"] = p.Name;
            if (!p.BaseURL.empty()) item["base_url"] = p.BaseURL;
            item["files"] = textMap(p.Files);
            list.push_back(std::move(item));
        }
        doc["custom"] = std::move(list);
    } else {
        doc["custom"] = nullptr;
    }
    // Members from here on are left out while they hold their default, which decodeInto restores
    // for an absent member.
    if (!s.PinnedEndpoint.empty()) doc["pinned_endpoint"] = s.PinnedEndpoint;
    if (!s.ActiveEndpoint.empty()) doc["active_endpoint"] = s.ActiveEndpoint;
    if (!s.PrevEndpoint.empty()) doc["prev_endpoint"] = s.PrevEndpoint;
    if (!s.WorkingDirs.empty()) doc["working_dirs"] = textMap(s.WorkingDirs);
    if (s.SkipLaunchHint) doc["skip_launch_hint"] = true;
    if (!s.ReadAnnouncements.empty()) doc["read_announcements"] = s.ReadAnnouncements;
    // Invalid UTF-8 typed into a custom file becomes U+FFFD instead of failing the save.
    return doc.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

// Parses the text and then decodes it. The parser reports bad syntax by throwing, and the catch
// turns that into an error result like those from decodeInto.
Result<State> decodeState(std::string_view bytes) {
    json doc;
    try {
        doc = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest says what is wrong.
        if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string::npos) {
            what.erase(0, tag + 2);
        }
        // The parser quotes the text it was reading, which may be part of a custom configuration
        // holding the user's credentials; the message reaches the page and the restore log.
        if (auto quoted = what.find("; last read: "); quoted != std::string::npos) {
            // The cut ends where the parser says what it expected, or at the end of the message if
            // it doesn't. "invalid literal; last read: '{x'; expected '}'" becomes "invalid
            // literal; expected '}'".
            auto rest = what.find("; expected ", quoted);
            what.erase(quoted, rest == std::string::npos ? std::string::npos : rest - quoted);
        }
        return base::fail(std::move(what));
    }
    State s;
    CV_TRY_STATUS(decodeInto(doc, s));
    return s;
}

// A missing file gives a store with the default state, while one that can't be read or decoded
// gives an error.
Result<std::shared_ptr<Store>> OpenStore(const fs::path& path) {
    auto store = std::make_shared<Store>(path);
    auto data = CV_TRY(base::readFileIfExists(path));
    if (!data) return store;  // nothing is written until the first change
    auto decoded = decodeState(*data);
    // No store is handed out for a damaged file, so no later update through it can replace the
    // file.
    if (!decoded) {
        return base::fail("本地状态文件 " + base::pathToUtf8(path) +
                          " 已损坏，请把它改名或删除后重启（原文件没有被覆盖）：" + decoded.error().text());
    }
    // Needs no lock, because no one else has the store yet.
    store->s = std::move(*decoded);
    return store;
}

// The reader runs with the mutex held, and its reference is protected only during the call.
// Callers copy out what they need.
void Store::view(const std::function<void(const State&)>& reader) {
    std::lock_guard lock(mu);
    reader(s);
}

// Changes a copy, saves it, and only then makes it the current state. If the changer or the write
// fails, memory keeps the old state. The mutex is held during the write too, so updates can't
// overtake one another.
Status Store::update(const std::function<Status(State&)>& changer) {
    std::lock_guard lock(mu);
    State copy = s;
    CV_TRY_STATUS(changer(copy));
    // Replaces whatever version was read from the file, so each save carries 1.
    copy.Version = 1;
    CV_TRY_STATUS(writeAtomic(path, encodeState(copy)));
    s = std::move(copy);
    return {};
}

Status writeAtomic(const fs::path& path, std::string_view bytes) {
    return base::writeFileAtomic(path, bytes,
                                 {.tempPrefix = std::string(base::kTempPrefix), .sync = false, .createParents = true});
}

}  // namespace corvalet::appcore
