// Construction, linking, start-up and shut-down of the features.

#include "app/app.h"

#include "account/client.h"
#include "account/service.h"
#include "account/store.h"
#include "app/account_feature.h"
#include "app/console_launcher.h"
#include "app/core_setup.h"
#include "app/diagnosis_methods.h"
#include "app/line_router.h"
#include "app/notice_center.h"
#include "app/profile_methods.h"
#include "app/self_updater.h"
#include "app/shell_methods.h"
#include "app/tool_shelf.h"
#include "appcore/core.h"
#include "diagnosis/client_status.h"

namespace corvalet::app {

namespace {

std::shared_ptr<account::Service> makeAccountService(const AppSettings& settings) {
    account::ClientOptions options;
    options.extraCAFiles = settings.extraCAFiles;
    auto client = account::NewClient(settings.lineURLs, account::defaultUserAgent(), std::move(options));
    return account::NewService(std::move(client), account::NewFileStore(settings.dataDir), account::hostName());
}

}  // namespace

std::unique_ptr<App> App::NewApp(AppSettings settings) {
    std::unique_ptr<App> app(new App(std::move(settings)));
    app->build();
    return app;
}

App::App(AppSettings settings) {
    ctx_.settings = std::move(settings);
    ctx_.window = std::make_shared<WindowSlot>();
}

void App::build() {
    // The account service first: the Core reads its cached keys.
    service_ = makeAccountService(ctx_.settings);
    // The monitor before the Core, so that it exists without one.
    auto monitor = makeLineMonitor(ctx_.settings);
    auto core =
        openCore(ctx_.settings,
                 {.keys = [svc = service_] { return cachedKeyRefs(svc.get()); },
                  .emit = [window = ctx_.window](std::string_view event,
                                                 const nlohmann::json& payload) { window->emit(event, payload); }});
    ctx_.core = core ? fixedCore(*core, std::nullopt) : fixedCore(nullptr, core.error());

    shell_ = std::make_unique<ShellMethods>(ctx_);
    account_ = std::make_unique<AccountFeature>(ctx_, service_);
    profiles_ = std::make_unique<ProfileMethods>(ctx_);
    router_ = std::make_unique<LineRouter>(ctx_, std::move(monitor));
    notices_ = std::make_unique<NoticeCenter>(ctx_, service_);
    tools_ = std::make_unique<ToolShelf>(ctx_, service_);
    console_ = std::make_unique<ConsoleLauncher>(ctx_, service_);
    updater_ = std::make_unique<SelfUpdater>(ctx_);
    diagnosis_ = std::make_unique<DiagnosisMethods>(ctx_, service_);

    // The links between features. The account's balance, sign-in and sign-out feed the notices.
    NoticeCenter* notices = notices_.get();
    account::AccountMethods* acct = &account_->methods();
    notices_->FetchUsage = [acct]() -> base::Status {
        CV_TRY_STATUS(acct->GetUsageSummary());
        return {};
    };
    notices_->LastUsageAt = [svc = service_] { return svc->LastOverviewAt(); };
    acct->ObserveBalance = [notices](const std::string& identity, double balance,
                                     std::chrono::system_clock::time_point at) {
        notices->observeBalance(identity, balance, at);
    };
    acct->AfterLogin = [notices] { notices->afterLogin(); };
    acct->AfterLogout = [notices] { notices->afterLogout(); };
    account_->LoggedOut = [notices] { notices->notifyChanged(); };
    // A launch looks for the tools where the tools screen does.
    ToolShelf* tools = tools_.get();
    console_->ToolEnv = [tools] { return tools->toolEnvironment(); };
    // The diagnosis reports what the other features know: the tools, the line, the version.
    diagnosis_->ToolEnv = [tools] { return tools->toolEnvironment(); };
    LineRouter* router = router_.get();
    diagnosis_->ActiveEndpoint = [router] { return router->GetActiveEndpoint(); };
    diagnosis_->LineMonitor = [router] { return router->monitor(); };
    SelfUpdater* updater = updater_.get();
    diagnosis_->ClientVersion = [updater] { return updater->currentVersion(); };
    // `corvalet doctor` gets the line and the account the diagnosis screen shows.
    DiagnosisMethods* diagnosis = diagnosis_.get();
    console_->ClientStatus = [diagnosis] { return diagnosis::encodeLiveFacts(diagnosis->liveFacts()); };
}

App::~App() {
    // The bridge's answer threads call into the diagnosis and the launcher: closed first, and
    // waited for, whether or not shutdown() ran.
    if (console_) console_->stop();
    diagnosis_.reset();
    updater_.reset();
    console_.reset();
    tools_.reset();
    notices_.reset();
    router_.reset();
    profiles_.reset();
    account_.reset();
    shell_.reset();
}

void App::startup(const base::Context& lifetime, std::shared_ptr<platform::AppWindow> window) {
    ctx_.window->attach(lifetime, std::move(window));
    // In this order: the terminal bridge, the account's logged-out callback, the routing loop,
    // the launch-time update check, the notification poll.
    console_->start();
    account_->start();
    router_->start(lifetime);
    updater_->start(lifetime);
    notices_->start(lifetime);
}

void App::shutdown(const base::Context&) {
    // In this order: the notification poll, the tool version checks, the terminal bridge (whose
    // running answers are cancelled and waited for), running installs, the routing loop, the
    // launch-time update check; the others are not waited for.
    notices_->stop();
    tools_->closeVersionChecks();
    console_->stop();
    tools_->cancelInstalls();
    router_->stop();
    updater_->stop();
}

void App::onSecondInstance(const platform::SecondInstance&) {
    // The second launch's arguments and folder are not used: it only brings this window back.
    shell_->present();
}

void App::bind(BindingTable& table) {
    shell_->bind(table);
    console_->bind(table);
    account_->bind(table);
    router_->bind(table);
    tools_->bind(table);
    diagnosis_->bind(table);
    notices_->bind(table);
    updater_->bind(table);
    profiles_->bind(table);
}

}  // namespace corvalet::app
