// Methods of features that are not offered yet: they keep the page's vocabulary complete and
// answer with fixed texts.

#include "app/compat_records.h"
#include "app/shell_methods.h"
#include "app/working_dir.h"

namespace corvalet::app {

namespace {
// Registers the calls of closed features, so that the page gets an answer of the expected shape
// for each. Actions mostly fail with a text the page can show, while the list, count and status
// queries return empty or idle data. TermGetLaunchPrefs is the exception that reads real state,
// the remembered working directory.
constexpr const char* kUninstallClosed = "工具卸载功能暂未开放，请使用各工具的官方卸载方式";
constexpr const char* kRemoteTerminalClosed = "远程终端功能暂未开放";
}  // namespace

// All eight keys are written even when empty, unlike the relay status below.
void to_json(nlohmann::json& j, const UninstallPlan& p) {
    j = nlohmann::json{{"tool", p.Tool},
                       {"source", p.Source},
                       {"can_auto_uninstall", p.CanAutoUninstall},
                       {"paths_to_delete", p.PathsToDelete},
                       {"preserved_data", p.PreservedData},
                       {"profile_edits", p.ProfileEdits},
                       {"external_command", p.ExternalCommand},
                       {"external_note", p.ExternalNote}};
}

// The first two keys are in every reply; the others appear only when set, and an RTTMs of 0 counts
// as not set.
void to_json(nlohmann::json& j, const TermRelayStatusRecord& s) {
    j = nlohmann::json{{"connected", s.Connected}, {"relay", s.Relay}};
    if (!s.RelayID.empty()) j["relay_id"] = s.RelayID;
    if (!s.Error.empty()) j["error"] = s.Error;
    if (s.RTTMs != 0) j["rtt_ms"] = s.RTTMs;
    if (s.Leaving) j["leaving"] = true;
}

void to_json(nlohmann::json& j, const TermLaunchPrefs& p) {
    j = nlohmann::json{{"working_dir", p.WorkingDir}, {"skip_permissions", p.SkipPermissions}};
}

void ShellMethods::bindCompat(BindingTable& table) {
    // The return type is spelled out because base::fail gives an error that converts to a Result
    // or a Status; without it the lambda would return that error type itself.
    table.add("PlanToolUninstall",
              [](std::string) -> base::Result<UninstallPlan> { return base::fail(kUninstallClosed); });
    table.add("UninstallTool", [](std::string, bool) -> base::Status { return base::fail(kUninstallClosed); });
    table.add("ForceCloseRunningCli", [](std::string) -> base::Status {
        return base::fail("暂不支持从这里关闭进程，请先自己退出正在运行的窗口");
    });
    table.add("OpenDesktopApp",
              [](std::string) -> base::Status { return base::fail("桌面版暂未开放，请直接从开始菜单打开"); });
    // An empty array rather than null, so the page can loop over it.
    table.add("TermList", [] { return nlohmann::json::array(); });
    // The call itself succeeds; the text travels inside the record.
    table.add("TermRelayStatus", [] { return TermRelayStatusRecord{.Error = "nothing to do"}; });
    table.add("TermViewerCounts", [] { return nlohmann::json::object(); });
    table.add("TermGetLaunchPrefs", [this](std::string tool) {
        // The object returned by coreOrNull() lives until the end of this statement, so the raw
        // pointer lasts through the lookup. The false agrees with TermSetSkipPermissions, which
        // refuses every change.
        return TermLaunchPrefs{rememberedWorkingDir(ctx_.coreOrNull().get(), tool), false};
    });
    table.add("TermSetSkipPermissions",
              [](std::string, bool) -> base::Status { return base::fail(kRemoteTerminalClosed); });
    table.add("TermSetRemoteMode",
              [](std::string, std::string) -> base::Status { return base::fail(kRemoteTerminalClosed); });
    table.add("TermClose", [](std::string) -> base::Status { return base::fail(kRemoteTerminalClosed); });
    table.add("TermKickViewers", [](std::string) -> base::Status { return base::fail(kRemoteTerminalClosed); });
    // Succeeds without doing anything, which fits a TermList that is always empty.
    table.add("TermRemove", [](std::string) {});
}

}  // namespace corvalet::app
