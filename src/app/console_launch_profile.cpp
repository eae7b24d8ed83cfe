// Getting a tool ready for a launch, from the window or from a terminal: the profile with its key
// (chosen automatically when the tool has none), and what corvalet-term needs to start the tool.

#include "account/service.h"
#include "app/console_launcher.h"
#include "appcore/core.h"
#include "base/log.h"
#include "base/path_text.h"
#include "toolcfg/manager.h"
#include "toolrun/detect.h"
#include "toolrun/tool.h"

namespace corvalet::app {

namespace {

constexpr auto kKeysLimit = std::chrono::seconds(30);

#ifdef _WIN32
constexpr const char* kNoNativeTool = "请先在客户端「工具管理」安装该工具的原生 Windows 版本";
#else
constexpr const char* kNoNativeTool = "请先在客户端「工具管理」安装该工具的原生版本";
#endif

}  // namespace

base::Result<appcore::LaunchProfile> ConsoleLauncher::prepareLaunchProfile(const base::Context& token,
                                                                           const std::string& tool) {
    auto c = CV_TRY(ctx_.requireCore());
    // A custom configuration or the vendor's own is already in the tool's file: no key needed.
    std::string current;
    if (auto state = c->ProfileState(); state.Current.contains(tool)) current = state.Current.at(tool);
    if (!current.empty() && !current.starts_with(appcore::kKeyProfilePrefix)) {
        if (auto profile = c->PrepareLaunchProfile(tool, {})) return profile;
    }

    base::Context ctx = base::Context::withTimeout(token, kKeysLimit);
    if (!svc_) return base::fail("请先在 Corvalet 客户端登录");
    auto validity = svc_->Validate(ctx);
    if (validity.Error) return base::fail("登录状态验证失败，请检查网络或重新登录");
    if (!validity.Valid) return base::fail("请先在 Corvalet 客户端登录");
    auto keys = svc_->Keys(ctx);
    if (!keys) {
        if (keys.error().error().is(account::kSessionGone)) {
            return base::fail("登录已失效，请先在 Corvalet 客户端重新登录");
        }
        return base::fail("无法获取密钥，请检查网络并刷新密钥后重试");
    }
    if (ctx.done()) return base::fail("读取密钥已取消或超时，请重试");
    std::vector<appcore::KeyRef> refs;
    for (const auto& k : *keys) refs.push_back({k.ID, k.Name, k.Key, k.Active});
    return c->PrepareLaunchProfile(tool, refs);
}

base::Result<consolelaunch::Config> ConsoleLauncher::prepareConsole(const base::Context& token,
                                                                    const std::string& tool) {
    if (!toolrun::findTool(tool)) return base::fail(toolrun::kUnsupportedTool);
    auto core = ctx_.coreOrNull();
    if (!core) return base::fail("本地配置无法读取，请在客户端检查工具配置");
    auto profile = CV_TRY(prepareLaunchProfile(token, tool));
    if (profile.Key.empty()) {
        return base::fail("该工具已选择官方或自定义配置；如需 corvalet 命令接入，请先在客户端选择 Corvalet 密钥");
    }
    // corvalet-term starts the tool itself, so it needs the tool's own program; a launcher script
    // on the PATH (npm's) is passed over for the fixed install locations.
    auto bin = toolrun::DetectNative(tool, toolEnvironment());
    if (!bin) return base::fail(kNoNativeTool);
    auto configPath = core->Takeover->ConfigPath(tool);
    if (!configPath) return base::fail("无法读取该工具的配置目录");
    return consolelaunch::Config{.Tool = tool,
                                 .Bin = *bin,
                                 .Endpoint = core->ActiveEndpoint(),
                                 .Key = profile.Key,
                                 .ConfigDir = base::pathToUtf8(configPath->parent_path())};
}

void ConsoleLauncher::start() {
    auto bridge = consolelaunch::Start(
        ctx_.settings.dataDir,
        [this](const base::Context& token, const std::string& tool) { return prepareConsole(token, tool); },
        ClientStatus);
    // Without a bridge the client still works; only the corvalet command cannot reach it.
    if (!bridge) {
        base::logf("终端桥接未启动：%s", {bridge.error().text()});
        return;
    }
    std::lock_guard lock(bridgeMu);
    cliBridge = std::move(*bridge);
}

void ConsoleLauncher::stop() {
    std::unique_ptr<consolelaunch::Bridge> bridge;
    {
        std::lock_guard lock(bridgeMu);
        bridge = std::move(cliBridge);
    }
    if (bridge) bridge->Close();
}

}  // namespace corvalet::app
