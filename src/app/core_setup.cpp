// The Core behind the page's profile, configuration and line methods.

#include "app/core_setup.h"

#include "account/local_secret.h"
#include "appcore/core.h"
#include "appcore/state.h"
#include "base/log.h"
#include "base/stale_temps.h"
#include "toolcfg/manager.h"

namespace corvalet::app {

namespace {

// Removes the temporary files that writes cut off by an earlier run left in the folders.
void removeLeftoverTemps(const std::vector<std::filesystem::path>& folders, bool recursive) {
    std::size_t removed = 0;
    for (const auto& folder : folders) removed += base::removeStaleTemps(folder, {.recursive = recursive});
    if (removed > 0) base::logf("已删除 %s 个遗留的临时文件", {std::to_string(removed)});
}

}  // namespace

base::Result<std::shared_ptr<appcore::Core>> openCore(const AppSettings& settings, CoreHooks hooks) {
    const std::filesystem::path& dataDir = settings.dataDir;
    // Leftovers of writes cut off by an earlier end of the program: the data folder and the
    // protection key's folder here, the tools' folders once the takeover manager knows them.
    removeLeftoverTemps({dataDir}, true);
    removeLeftoverTemps(account::protectionKeyFolders(), false);
    auto store = appcore::OpenStore(dataDir / "state.json");
    if (!store) {
        base::logf("本地状态不可用：%s", {store.error().text()});
        return base::fail(store.error());
    }
    auto takeover = toolcfg::NewManager(dataDir);
    if (!takeover) {
        base::logf("配置接管不可用：%s", {takeover.error().text()});
        return base::fail(takeover.error());
    }
    removeLeftoverTemps((*takeover)->TempFolders(), false);

    auto c = std::make_shared<appcore::Core>();
    c->StateStore = std::move(*store);
    c->Takeover = std::move(*takeover);
    c->Lines = builtInLines(settings);
    c->Keys = hooks.keys ? std::move(hooks.keys) : [] { return std::vector<appcore::KeyRef>{}; };
    if (hooks.emit) {
        c->Emit = [emit = std::move(hooks.emit)](std::string event, nlohmann::json payload) { emit(event, payload); };
    }
    return c;
}

}  // namespace corvalet::app
