// The diagnosis screen's methods: the report of what each tool will really use, the one-click
// fixes, and the redacted text that "复制诊断信息" copies. The rules and the reader live in the
// diagnosis package; this file only hands them what the running client knows.

#include "app/diagnosis_methods.h"

#include <algorithm>

#include "diagnosis/text.h"

#include "account/service.h"
#include "app/account_feature.h"
#include "appcore/core.h"
#include "base/path_text.h"
#include "base/timefmt.h"
#include "config/build_config.h"
#include "diagnosis/client_status.h"
#include "diagnosis/fixes.h"
#include "diagnosis/gather.h"
#include "diagnosis/render.h"
#include "diagnosis/rules.h"
#include "linewatch/monitor.h"
#include "platform/data_dir.h"
#include "toolcfg/manager.h"
#include "toolrun/detect.h"

namespace corvalet::app {

namespace {

// An unknown balance gives empty text, which keeps it apart from a real zero, shown as ¥0.00. A
// balance of 12.5 becomes ¥12.50.
std::string balanceText(std::optional<double> b) {
    if (!b) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "¥%.2f", *b);
    return buf;
}

}  // namespace

DiagnosisMethods::DiagnosisMethods(FeatureContext ctx, std::shared_ptr<account::Service> svc)
    : ctx_(std::move(ctx)), svc_(std::move(svc)) {}

// Starts from the process's own gather options, then adds the client's version, the project
// folders, the tool lookup and the live facts. A Core that cannot be made does not stop the
// report; only the remembered working folders are left out.
diagnosis::Snapshot DiagnosisMethods::snapshot(const std::string& folder) {
    auto o = diagnosis::processGatherOptions(ctx_.settings.dataDir);
    o.clientVersion = ClientVersion ? ClientVersion() : std::string(config::kVersion);
    auto c = ctx_.requireCore();
    if (c) {
        for (const char* tool : {"claude-code", "codex"}) {
            if (auto dir = (*c)->WorkingDir(tool); !dir.empty()) o.projectDirs.push_back(base::pathFromUtf8(dir));
        }
    }
    if (!folder.empty()) o.projectDirs.push_back(base::pathFromUtf8(folder));
    // std::unique drops only neighbouring duplicates, so the list is sorted first. Two tools
    // sharing one folder, or a picked folder that is also a working folder, then give one entry.
    std::sort(o.projectDirs.begin(), o.projectDirs.end());
    o.projectDirs.erase(std::unique(o.projectDirs.begin(), o.projectDirs.end()), o.projectDirs.end());
    // A tool that is not detected is reported as an empty path, not as an error.
    o.launched = [this](const std::string& tool, const std::vector<diagnosis::EnvFact>&) {
        return toolrun::Detect(tool, ToolEnv ? ToolEnv() : toolrun::RealEnv(toolrun::LookPath)).value_or("");
    };

    // The live facts come first because the line to probe is the active URL found in them.
    o.live = liveFacts();
    o.probeLine = o.live->lineURL;
    return diagnosis::gather(o);
}

diagnosis::LiveFacts DiagnosisMethods::liveFacts() {
    auto c = ctx_.requireCore();
    diagnosis::LiveFacts live;
    const EndpointStatus active = ActiveEndpoint ? ActiveEndpoint() : EndpointStatus{};
    const std::vector<appcore::KeyRef> keys = cachedKeyRefs(svc_.get());
    live.lineURL = active.URL;
    live.lineName = active.Name;
    // Both the hook and the monitor it returns may be missing; lineDown and lastProbe then keep
    // their defaults.
    if (linewatch::Monitor* mon = LineMonitor ? LineMonitor() : nullptr) {
        for (const auto& l : mon->Health("2h", active.URL, false, false).Lines) {
            // Other lines are skipped, and so is an active line whose LastAt is 0, since its
            // LastMs would otherwise be shown as a measured delay.
            if (l.URL != active.URL || l.LastAt == 0) continue;
            live.lineDown = l.State == "down";
            live.lastProbe = live.lineDown ? "最近探测失败" : diagnosis::formatText("延迟 {} ms", l.LastMs);
        }
    }
    if (svc_) {
        auto snap = svc_->Snapshot();
        live.signedIn = snap.SignedIn;
        auto sel = svc_->Selected();
        live.keyName = sel.Name;
        for (const auto& k : svc_->CachedKeys()) {
            if (k.ID == sel.ID) {
                live.keyActive = k.Active;
                diagnosis::setLiveKey(live, k.Key);
            }
        }
        live.balance = balanceText(svc_->LastBalance());
        // This assignment replaces the whole list, so the cached keys have to be appended after
        // it, as the last loop does.
        live.secrets = svc_->HeldSecrets();
    }
    if (c) {
        // The key the Codex profile uses, to compare with what a new terminal has.
        auto state = (*c)->ProfileState();
        // Only a profile that names a key counts: "key:42" loses its four-character prefix and
        // leaves the ID 42, which is looked up among the cached keys. This runs after the selected
        // key was set, because Codex may use a different one.
        if (auto it = state.Current.find("codex"); it != state.Current.end() && it->second.starts_with("key:")) {
            std::string id = it->second.substr(4);
            for (const auto& k : keys) {
                if (k.ID == id && !k.Key.empty()) diagnosis::setLiveKey(live, k.Key);
            }
        }
    }
    for (const auto& k : keys) {
        if (!k.Key.empty()) live.secrets.push_back(k.Key);
    }
    return live;
}

void DiagnosisMethods::bind(BindingTable& table) {
    // The redactor is built from the same snapshot as the diagnosis, so it works with the secrets
    // collected at that moment. It goes over the finished JSON tree before the page receives it.
    table.add("GetDiagnosis", [this](std::string folder) {
        auto s = snapshot(folder);
        return diagnosis::redactorFor(s).tree(nlohmann::json(diagnosis::diagnose(s)));
    });
    // Takes a snapshot of its own, so the copied text can differ from the screen if something
    // changed in between.
    table.add("GetDiagnosisReport", [this](std::string folder) {
        auto s = snapshot(folder);
        return diagnosis::renderText(s, diagnosis::diagnose(s), diagnosis::redactorFor(s),
                                     {.color = false, .header = true});
    });
    // The chosen folder is only returned, not remembered; the page passes it back as the folder
    // argument of the two methods above. Without a window the answer is an empty string.
    table.add("PickDiagnosisFolder", [this]() -> base::Result<std::string> {
        auto win = ctx_.window->get();
        if (!win) return std::string();
        std::string start;
        if (auto home = platform::homeDir()) start = base::pathToUtf8(*home);
        return win->window->pickFolder("选择要检查的项目文件夹", start);
    });
    // Each fix returns the message to show on success. An action that matches no branch falls
    // through to the error at the end.
    table.add("ApplyDiagnosisFix", [this](std::string tool, std::string action) -> base::Result<std::string> {
        auto c = CV_TRY(ctx_.requireCore());
        CV_TRY_STATUS(appcore::checkTool(tool));
        if (action == diagnosis::kFixReapply) {
            auto state = c->ProfileState();
            auto it = state.Current.find(tool);
            // A tool with no recorded profile, or on the official one, has nothing of the client's
            // to write again.
            if (it == state.Current.end() || it->second == appcore::kOfficial) {
                return base::fail("这个工具现在用的是它自己的配置，没有可重新应用的 Corvalet 配置");
            }
            // Switching to the profile that is already current is what applies its configuration
            // again.
            CV_TRY_STATUS(c->SwitchProfile(tool, it->second));
            return std::string("已重新应用当前配置");
        }
        if (action == diagnosis::kFixRestore) {
            CV_TRY_STATUS(c->SwitchProfile(tool, appcore::kOfficial));
            return std::string("已还原为工具自己的配置");
        }
        // The tool is part of the condition, so this action for claude-code ends in the
        // unsupported error.
        if (action == diagnosis::kFixRemoveProfileLine && tool == "codex") {
            auto copy = CV_TRY(diagnosis::removeProfileLine(*c->Takeover, ctx_.settings.dataDir,
                                                            base::compactStamp(std::chrono::system_clock::now())));
            return "已删除 profile 这一行，原文件备份在 " + base::pathToUtf8(copy);
        }
        return base::fail("不支持的修复");
    });
}

}  // namespace corvalet::app
