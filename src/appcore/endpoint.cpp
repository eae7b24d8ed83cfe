// Line choice: the active line, the user's pin, automatic switches and the one-step undo. A change
// of line moves every tool that runs on a service key in one transaction with the state file.
#include "appcore/core.h"

namespace corvalet::appcore {
using base::Result;
using base::Status;

namespace {
constexpr std::string_view kTools[] = {"claude-code", "codex"};
}

std::string Core::lineName(std::string_view url) const {
    for (auto& l : Lines) {
        if (l.URL == url && !l.Name.empty()) return l.Name;
    }
    return "";
}

std::string Core::ActiveEndpoint() {
    std::string pinned, active;
    viewState([&](const State& s) {
        pinned = s.PinnedEndpoint;
        active = s.ActiveEndpoint;
    });
    // A stale or unknown stored value is ignored, never an error.
    if (validLine(pinned)) return pinned;
    if (validLine(active)) return active;
    return Lines.empty() ? "" : Lines.front().URL;
}

std::string Core::Pinned() {
    std::string pinned;
    viewState([&](const State& s) { pinned = s.PinnedEndpoint; });
    return validLine(pinned) ? pinned : "";
}

EndpointStatus Core::endpointStatus(bool changed) {
    std::string url = ActiveEndpoint();
    return EndpointStatus{.URL = url, .Name = lineName(url), .Region = "", .Changed = changed};
}

EndpointStatus Core::ActiveEndpointStatus() { return endpointStatus(false); }

std::vector<std::string> Core::managedToolsLocked() {
    std::vector<std::string> out;
    viewState([&](const State& s) {
        for (auto tool : kTools) {
            auto it = s.Current.find(std::string(tool));
            if (it != s.Current.end() && it->second.starts_with(kKeyProfilePrefix)) out.emplace_back(tool);
        }
    });
    return out;
}

Status Core::changeEndpointLocked(const std::string& target, const std::function<void(State&)>& change) {
    auto commit = [&]() -> Status {
        return updateState([&](State& s) {
            s.ActiveEndpoint = target;
            change(s);
            return Status{};
        });
    };
    if (target == ActiveEndpoint()) return commit();
    // Called also with no managed tool, so that the state is saved under the manager's lock too.
    CV_TRY_STATUS(Takeover->RetargetManaged(managedToolsLocked(), target, commit));
    emitProfilesLocked();  // the key profiles' "endpoint" changed
    return {};
}

LineSwitch Core::lineSwitchLocked(const std::string& from, const std::string& to, bool canUndo) {
    LineSwitch out{.FromName = lineName(from), .ToName = lineName(to), .ToURL = to, .CanUndo = canUndo};
    for (auto& tool : managedToolsLocked()) {
        if (tool == "claude-code") out.ClaudeCode = true;
        if (tool == "codex") out.NeedsRestart.push_back("Codex");
    }
    return out;
}

Result<EndpointStatus> Core::SetEndpointPreference(std::string_view url) {
    std::lock_guard lock(mu);
    if (!url.empty() && !validLine(url)) return base::fail("不认识这条线路");
    std::string current = ActiveEndpoint();
    std::string target = url.empty() ? current : std::string(url);
    bool changed = target != current;
    CV_TRY_STATUS(changeEndpointLocked(target, [&](State& s) {
        s.PinnedEndpoint = std::string(url);
        if (changed) s.PrevEndpoint = current;
    }));
    return endpointStatus(changed);
}

Result<std::optional<LineSwitch>> Core::ApplyAutomatic(std::string_view from, std::string_view to) {
    std::lock_guard lock(mu);
    // A decision made on stale readings is a harmless no-op.
    if (!Pinned().empty() || ActiveEndpoint() != from || from == to) return std::optional<LineSwitch>{};
    if (!validLine(to)) return base::fail("不认识这条线路");
    std::string fromText(from), toText(to);
    CV_TRY_STATUS(changeEndpointLocked(toText, [&](State& s) { s.PrevEndpoint = fromText; }));
    return std::optional<LineSwitch>(lineSwitchLocked(fromText, toText, true));
}

Result<LineSwitch> Core::UndoLineSwitch() {
    std::lock_guard lock(mu);
    std::string prev;
    viewState([&](const State& s) { prev = s.PrevEndpoint; });
    if (prev.empty() || !validLine(prev)) return base::fail("没有可以撤销的线路切换");
    std::string current = ActiveEndpoint();
    CV_TRY_STATUS(changeEndpointLocked(prev, [&](State& s) {
        s.PrevEndpoint.clear();
        // An undo while a line is pinned moves the pin with it.
        if (!s.PinnedEndpoint.empty()) s.PinnedEndpoint = prev;
    }));
    return lineSwitchLocked(current, prev, false);
}

bool Core::CanUndoLineSwitch() {
    std::string prev;
    viewState([&](const State& s) { prev = s.PrevEndpoint; });
    return validLine(prev);
}

bool Core::InUse() {
    bool used = false;
    viewState([&](const State& s) {
        for (auto& [tool, profile] : s.Current) used = used || profile.starts_with(kKeyProfilePrefix);
    });
    return used;
}

}  // namespace corvalet::appcore
