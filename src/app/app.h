#pragma once
// The application object: it builds the features in a fixed order from their context, links
// them through their hooks, binds their methods on the page's table, starts and stops their
// background work with the window, and ends them in reverse order. It holds no feature state:
// each feature (shell_methods.h, account_feature.h, profile_methods.h, line_router.h,
// notice_center.h, tool_shelf.h, console_launcher.h, self_updater.h, diagnosis_methods.h) owns
// its methods, state, locks and task, and says at the top of its header what it binds and on
// which threads it runs.

#include <filesystem>
#include <memory>

#include "app/binding_table.h"
#include "app/feature_context.h"
#include "platform/single_instance.h"

namespace corvalet::account {
class Service;
}

namespace corvalet::app {

class ShellMethods;
class AccountFeature;
class ProfileMethods;
class LineRouter;
class NoticeCenter;
class ToolShelf;
class ConsoleLauncher;
class SelfUpdater;
class DiagnosisMethods;

class App {
public:
    // Builds the features in order in the settings' data folder; never fails: a part that cannot
    // be made (the Core) leaves its error for the calls that need it.
    static std::unique_ptr<App> NewApp(AppSettings settings);
    // Ends the features in the reverse order of their making; each one's task ends with it.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The shell's hooks, on the UI thread.
    void startup(const base::Context& lifetime, std::shared_ptr<platform::AppWindow> window);
    void shutdown(const base::Context& lifetime);
    // A second launch handed over, on the single-instance listener's thread.
    void onSecondInstance(const platform::SecondInstance& second);

    // Registers every feature's bound methods on the table.
    void bind(BindingTable& table);

    const std::filesystem::path& dataDirectory() const { return ctx_.settings.dataDir; }
    // The Core, or the error that stopped it from being made.
    base::Result<std::shared_ptr<appcore::Core>> requireCore() const { return ctx_.requireCore(); }

    // The features, for a host to set their replaceable parts before startup.
    LineRouter& lineRouter() { return *router_; }
    NoticeCenter& noticeCenter() { return *notices_; }
    ToolShelf& toolShelf() { return *tools_; }
    ConsoleLauncher& consoleLauncher() { return *console_; }
    SelfUpdater& selfUpdater() { return *updater_; }

private:
    explicit App(AppSettings settings);
    void build();

    FeatureContext ctx_;
    std::shared_ptr<account::Service> service_;  // the session and key service, shared by features

    // In the order of their making.
    std::unique_ptr<ShellMethods> shell_;
    std::unique_ptr<AccountFeature> account_;
    std::unique_ptr<ProfileMethods> profiles_;
    std::unique_ptr<LineRouter> router_;
    std::unique_ptr<NoticeCenter> notices_;
    std::unique_ptr<ToolShelf> tools_;
    std::unique_ptr<ConsoleLauncher> console_;
    std::unique_ptr<SelfUpdater> updater_;
    std::unique_ptr<DiagnosisMethods> diagnosis_;
};

}  // namespace corvalet::app
