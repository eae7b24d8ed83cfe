#pragma once
// The Core: decides which profile each tool uses (a service key, a custom configuration or the
// tool's own configuration), keeps the custom configurations and the line choice, prepares a tool
// for launch and puts every tool back. The takeover manager does the file work; the Core decides
// what to call, in which order, and what to record in the state file.
//
// Lock order: the Core lock `mu`, then the takeover manager's lock, then the store's lock. The
// key source is called with the Core lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "appcore/key_ref.h"
#include "appcore/line.h"
#include "appcore/records.h"
#include "appcore/state.h"
#include "base/error.h"
#include "toolcfg/manager.h"

namespace corvalet::appcore {

inline constexpr std::string_view kProfilesUpdated = "profiles-updated";
inline constexpr std::string_view kOfficial = "official";
inline constexpr std::string_view kKeyProfilePrefix = "key:";
inline constexpr std::string_view kCustomProfilePrefix = "custom:";

// Files sent by the page: display path -> full text.
using FileTexts = std::map<std::string, std::string>;

class Core {
public:
    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The state store; empty only in the restore mode when state.json could not be opened.
    std::shared_ptr<Store> StateStore;
    // The takeover manager; always present.
    std::shared_ptr<toolcfg::Manager> Takeover;
    // The built-in lines in their fixed order.
    std::vector<Line> Lines;
    // The current key source; empty means no keys.
    std::function<std::vector<KeyRef>()> Keys;
    // Sends an event to the page; empty means nothing is sent.
    std::function<void(std::string event, nlohmann::json payload)> Emit;

    // --- Profiles and switching ---
    appcore::ProfileState ProfileState();
    base::Status SwitchToKey(std::string_view tool, std::string_view keyID, std::string_view keyName,
                             std::string_view keyText);
    base::Status SwitchProfile(std::string_view tool, std::string_view profileID);
    base::Result<KeyProfileConfig> GetKeyProfileConfig(std::string_view profileID, std::string_view tool);
    base::Result<SaveKeyProfileResult> SaveKeyProfileConfig(std::string_view profileID, std::string_view tool,
                                                            std::string_view name, const FileTexts& files);

    // --- Custom configurations ---
    base::Result<std::vector<toolcfg::Template>> CustomTemplates(std::string_view tool);
    base::Status ValidateCustom(std::string_view tool, const FileTexts& files);
    base::Result<std::string> AddCustom(std::string_view tool, std::string_view name, const FileTexts& files,
                                        std::string_view baseURL);
    base::Result<CustomConfigDetail> GetCustom(std::string_view id);
    base::Status UpdateCustom(std::string_view id, std::string_view tool, std::string_view name, const FileTexts& files,
                              std::string_view baseURL);
    base::Status RemoveCustom(std::string_view id);

    // --- Lines ---
    // The pinned line when known, else the stored active line when known, else the first line.
    std::string ActiveEndpoint();
    // The pinned line, empty when none or not a known line.
    std::string Pinned();
    EndpointStatus ActiveEndpointStatus();
    // Pins a line (empty url: automatic choice) and moves the managed tools to it.
    base::Result<EndpointStatus> SetEndpointPreference(std::string_view url);
    // The routing loop's compare-and-set switch: nullopt when nothing was switched.
    base::Result<std::optional<LineSwitch>> ApplyAutomatic(std::string_view from, std::string_view to);
    base::Result<LineSwitch> UndoLineSwitch();
    bool CanUndoLineSwitch();
    // Some tool runs on a service key.
    bool InUse();

    // --- Launch preparation and small settings ---
    base::Result<LaunchProfile> PrepareLaunchProfile(std::string_view tool, const std::vector<KeyRef>& keys);
    std::string WorkingDir(std::string_view tool);
    base::Status SetWorkingDir(std::string_view tool, std::string_view folder);
    bool SkipLaunchHint();
    base::Status SetSkipLaunchHint(bool skip);
    std::set<std::int64_t> ReadAnnouncements();
    base::Status MarkAnnouncementsRead(const std::vector<std::int64_t>& ids);

    // Puts every tool back, removes CORVALET_API_KEY and forgets every tool's choice.
    base::Status RestoreAll();

    // Name of a known line, empty when the url is not one.
    std::string lineName(std::string_view url) const;
    bool validLine(std::string_view url) const { return !lineName(url).empty(); }

private:
    std::optional<KeyRef> keyByID(std::string_view id);
    appcore::ProfileState profileStateLocked();
    std::optional<CustomProfile> customLocked(std::string_view id);
    void emit(std::string_view name, const nlohmann::json& payload);
    void emitProfilesLocked();
    // Sends the profiles only when they differ from what was last sent.
    void emitProfilesIfChangedLocked();

    EndpointStatus endpointStatus(bool changed);
    std::vector<std::string> managedToolsLocked();
    base::Status changeEndpointLocked(const std::string& target, const std::function<void(State&)>& change);
    LineSwitch lineSwitchLocked(const std::string& from, const std::string& to, bool canUndo);

    // Reads through the store; with no store the reader sees an empty state.
    void viewState(const std::function<void(const State&)>& reader);
    base::Status updateState(const std::function<base::Status(State&)>& changer);
    std::string currentOf(std::string_view tool);

    std::mutex mu;
    nlohmann::json lastProfilesSent_;  // guarded by mu
};

// "暂只支持 Claude Code 和 Codex" unless the tool is one of the two.
base::Status checkTool(std::string_view tool);
// A name trimmed of surrounding white space, 1 to 40 characters.
base::Result<std::string> cleanName(std::string_view name);
// "custom:" + 16 lower-case hexadecimal digits from the secure random source.
std::string newID();
// A key that can be written into a tool file for launch.
bool usableLaunchKey(const KeyRef& key);

}  // namespace corvalet::appcore
