#pragma once
// The application shell's own methods: version, platform, site address, links, quitting, the
// wide mode of the window, bringing the window back for a second launch, and the fixed answers
// of features that are not offered yet (they keep the page's vocabulary complete).
//
// Binds: GetVersion, GetPlatform, GetServerURL, OpenURL, Quit, EnterWideMode, ExitWideMode,
// PlanToolUninstall, UninstallTool, ForceCloseRunningCli, OpenDesktopApp, TermList,
// TermRelayStatus, TermViewerCounts, TermGetLaunchPrefs, TermSetSkipPermissions,
// TermSetRemoteMode, TermClose, TermKickViewers, TermRemove.
// Threads: bound methods on the call threads; present() on the single-instance listener's thread
// (the window queues the work for the UI thread). No task of its own.
// Locks: the wide mode's own lock, a leaf; the window slot's lock, a leaf.

#include <string>

#include "app/binding_table.h"
#include "app/feature_context.h"
#include "app/wide_mode.h"
#include "base/error.h"

namespace corvalet::app {

class ShellMethods {
public:
    explicit ShellMethods(FeatureContext ctx) : ctx_(std::move(ctx)) {}

    void bind(BindingTable& table);

    std::string GetVersion() const;
    std::string GetPlatform() const;
    std::string GetServerURL() const;
    base::Status OpenURL(const std::string& url);
    void Quit();
    void EnterWideMode();
    void ExitWideMode();
    // A second launch of the program: brings this window back.
    void present();

private:
    void bindCompat(BindingTable& table);

    FeatureContext ctx_;
    WideState wide_;
};

}  // namespace corvalet::app
