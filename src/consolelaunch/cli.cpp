/*
 * Turns a command line into a running tool: it picks the tool, obtains a configuration from the
 * desktop client, builds the process arguments and environment, and passes the tool's exit code
 * back. Main handles help, version and the wrapper mode itself; for a tool it sweeps old session
 * files, calls Request and hands the Config to run. From there buildCommand checks the
 * configuration, and the Launch it returns couples the command with a cleanup that must be called
 * after the tool ends. Failures travel as Result errors whose text is printed to err, and no tool
 * starts unless the checks before it have passed.
 */
#include "consolelaunch/cli.h"

#include <nlohmann/json.hpp>

#include "account/data_dir.h"
#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/path_text.h"
#include "config/build_config.h"
#include "consolelaunch/bridge_client.h"
#include "consolelaunch/session_file.h"
#include "toolrun/detect.h"
#include "toolrun/exe_path.h"
#include "toolrun/wrapper.h"

namespace corvalet::consolelaunch {

namespace fs = std::filesystem;

namespace {

// The sweep in cleanStaleSessions deletes only names with both this prefix and this suffix, so
// other files in the folder stay untouched.
constexpr const char* kSessionPrefix = "claude-session-";
constexpr const char* kSessionSuffix = ".json";
constexpr const char* kBadConfig = "客户端返回的接入配置无效，请重新选择线路和密钥";
#ifdef _WIN32
constexpr const char* kNotNative = "请安装工具的原生 Windows 版本";
#else
constexpr const char* kNotNative = "请安装工具的原生版本";
#endif

// An https URL with a host and nothing that could carry a second meaning: no user information,
// query, fragment, white space or control character. A path is allowed.
bool validEndpoint(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    for (char c : url) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20
        // limit; the cast keeps control characters apart from UTF-8 bytes.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '?' || c == '#' || c == '\\') return false;
    }
    std::string_view rest = url.substr(scheme.size());
    // Without a slash, find gives npos and substr takes the whole rest, so a URL with no path
    // works too. An @ is looked for only in this part, so one in the path is accepted.
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    // An IPv6 literal contains colons itself, so the port can't be cut off at the first one. For
    // "[::1]:8443" the bracket closes at index 4 and the host is the three characters "::1".
    if (host.starts_with("[")) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    // A port alone isn't enough: an authority of ":443" leaves an empty host and is refused.
    return !host.empty();
}

// A relative path would depend on the folder the user happens to be in, so it is refused before
// the platform's own test for a native program.
bool binUsable(const std::string& bin) {
    if (!base::pathFromUtf8(bin).is_absolute()) return false;
#ifdef _WIN32
    return toolrun::hasExeExtension(bin);
#else
    return toolrun::IsNativeExecutable(bin);
#endif
}

}  // namespace

std::string usageText() {
    return "Corvalet 终端启动器\n"
           "\n"
           "用法：\n"
           "  corvalet claude [工具自己的参数...]\n"
           "  corvalet codex [工具自己的参数...]\n"
           "  corvalet doctor            检查工具实际会用的地址、密钥和程序，以及它们从哪里来\n"
           "  corvalet doctor --report   输出可以复制给客服的诊断信息（不含密钥）\n"
           "  corvalet --version\n"
           "\n"
           "使用本命令时请保持 Corvalet 客户端打开并已登录：登录状态和密钥都通过客户端获取。\n"
           "请先在客户端的工具管理中安装原生版本的工具；尚未配置时使用第一个可用密钥，还没有密钥时请先到用户面板创建。"
           "\n"
           "请先在终端中进入项目目录再运行本命令；安装或升级工具后请重新打开终端。\n"
           "工具名之后的参数会原样交给工具，例如 corvalet claude --resume 和 corvalet codex exec \"...\"。\n"
           "旧的命令名仍然可以使用；本地启动的会话暂不显示在客户端的终端列表中。\n";
}

void cleanStaleSessions(const fs::path& folder, fs::file_time_type now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that can't be opened, such as one not created yet, simply means there is nothing to
    // sweep.
    if (ec) return;
    for (const auto& entry : it) {
        std::string name = base::pathToUtf8(entry.path().filename());
        if (!name.starts_with(kSessionPrefix) || !name.ends_with(kSessionSuffix)) continue;
        if (!entry.is_regular_file(ec)) continue;
        auto modified = entry.last_write_time(ec);
        // A file exactly 24 hours old is kept, as is one dated in the future, whose age is
        // negative. If the time can't be read the file stays.
        if (ec || now - modified <= std::chrono::hours(24)) continue;
        // A session that runs for more than a day still needs its file.
        removeUnlessInUse(entry.path());
    }
}

base::Result<Config> Request(const base::Context& token, const fs::path& dataDir, const std::string& tool) {
    auto connectFailed = [] { return base::fail(kConnectFailed); };
    // Preparing may wait on the network (a key chosen, a balance read) for up to 30 seconds.
    auto res =
        askBridge(token, dataDir, kPrepareRoute, nlohmann::json{{"tool", tool}}.dump(), std::chrono::seconds(35));
    if (!res) return connectFailed();
    if (res->status == 200) {
        auto config = decodeConfig(res->body);
        // An answer made for another tool counts as no usable answer, because buildCommand chooses
        // its branch by config.Tool and not by what the user typed.
        if (!config || config->Tool != tool) return connectFailed();
        return *config;
    }
    // 409 is the one failure whose body reaches the user; other statuses give the general
    // connection message.
    if (res->status == 409) {
        std::string text = res->body;
        auto first = text.find_first_not_of(" \t\r\n");
        auto last = text.find_last_not_of(" \t\r\n");
        // The blanks around the text are cut: " no key\n" has first 1 and last 6, which gives "no
        // key". A body of blanks alone yields an empty error text.
        return base::fail(first == std::string::npos ? std::string() : text.substr(first, last - first + 1));
    }
    return connectFailed();
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> out;
    std::vector<std::string> keys;  // upper-cased names, parallel to out
    // Matches on the upper-cased name but stores the new entry with its own spelling: "Path=a"
    // followed by an override PATH of "b" leaves one entry, "PATH=b", at the old position. Only
    // ASCII letters are folded.
    auto put = [&](const std::string& name, std::string entry) {
        std::string key = name;
        for (char& c : key) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) {
                out[i] = std::move(entry);
                return;
            }
        }
        keys.push_back(std::move(key));
        out.push_back(std::move(entry));
    };
    for (const auto& e : base) {
        auto eq = e.find('=');
        // This also drops entries that begin with an equals sign, as Windows uses for per-drive
        // folders.
        if (eq == std::string::npos || eq == 0) continue;
        put(e.substr(0, eq), e);
    }
    for (const auto& [name, value] : overrides) put(name, name + "=" + value);
    return out;
}

// The checks run in order: an unusable Bin or a failed detection gives kNotNative, and only two
// usable but different programs give kOtherProgram.
base::Result<std::string> ownProgram(const Config& config, const toolrun::Env& env) {
    if (!binUsable(config.Bin)) return base::fail(kNotNative);
    auto own = toolrun::DetectNative(config.Tool, env);
    if (!own) return base::fail(kNotNative);
    if (!toolrun::sameExePath(toolrun::normalizeExePath(*own), toolrun::normalizeExePath(config.Bin))) {
        return base::fail(kOtherProgram);
    }
    return *own;
}

base::Result<Launch> buildCommand(const std::vector<std::string>& args, const std::vector<std::string>& baseEnv,
                                  const fs::path& sessionsDir, const Config& config, const toolrun::Env& tools) {
    // Trailing slashes go first so that adding "/v1" below can't produce a double slash;
    // "host/x//" becomes "host/x".
    std::string endpoint = config.Endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    // The explicit length 3 is needed: as a plain C string the set would end before its NUL and
    // that character would go unnoticed.
    if (!validEndpoint(endpoint) || config.Key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        !config.Key.starts_with(config::kKeyPrefix)) {
        return base::fail(kBadConfig);
    }
    // The program is the one this launcher finds itself; the client's answer only has to agree.
    std::string program = CV_TRY(ownProgram(config, tools));

    std::vector<std::pair<std::string, std::string>> overrides;
    // The empty cleanup lets run call it without asking which tool was started; only the branch
    // that writes a file replaces it.
    Launch launch{.command = {.Program = program}, .cleanup = [] {}};
    if (config.Tool == "codex") {
        // The key travels in the environment, and the arguments name just the variable that holds
        // it, so it doesn't appear on the command line.
        overrides.emplace_back("CORVALET_API_KEY", config.Key);
        if (!config.ConfigDir.empty()) overrides.emplace_back("CODEX_HOME", config.ConfigDir);
        launch.command.Args = {
            "-c", "model_provider=\"corvalet\"",
            "-c", "model_providers.corvalet.name=\"Corvalet\"",
            "-c", "model_providers.corvalet.base_url=" + nlohmann::json(endpoint + "/v1").dump(),
            "-c", "model_providers.corvalet.env_key=\"CORVALET_API_KEY\"",
            "-c", "model_providers.corvalet.wire_api=\"responses\"",
            "-c", "model_providers.corvalet.requires_openai_auth=false",
        };
    } else if (config.Tool == "claude-code") {
        // This list is used twice, in the settings file and through mergeEnv in the process
        // environment, where it replaces inherited values of the same names. A change here reaches
        // both.
        overrides = {{"ANTHROPIC_API_KEY", ""},        {"CLAUDE_CODE_USE_BEDROCK", "0"},
                     {"CLAUDE_CODE_USE_VERTEX", "0"},  {"CLAUDE_CODE_USE_FOUNDRY", "0"},
                     {"CLAUDE_CODE_OAUTH_TOKEN", ""},  {"DISABLE_AUTOUPDATER", "1"},
                     {"ANTHROPIC_BASE_URL", endpoint}, {"ANTHROPIC_AUTH_TOKEN", config.Key}};
        nlohmann::json env = nlohmann::json::object();  // keys sorted alphabetically
        for (const auto& [k, v] : overrides) env[k] = v;
        std::shared_ptr<SessionFile> file =
            CV_TRY(SessionFile::create(sessionsDir, nlohmann::json{{"env", env}}.dump() + "\n"));
        launch.command.Args = {"--settings", base::pathToUtf8(file->path())};
        // The lambda shares ownership, so the SessionFile object lives as long as a copy of the
        // cleanup does, past the end of this function. The file contains the key, so the call must
        // not be left out.
        launch.cleanup = [file] { file->remove(); };
    } else {
        return base::fail("不支持的工具");
    }
    // The user's arguments follow the launcher's own in their given order, so "--resume" ends up
    // after "--settings" and its path.
    launch.command.Args.insert(launch.command.Args.end(), args.begin(), args.end());
    launch.command.Env = mergeEnv(baseEnv, overrides);
    return launch;
}

int run(const std::vector<std::string>& args, std::ostream& err, const Config& config) {
    auto dataDir = account::DefaultDir();
    if (!dataDir) {
        err << "无法读取用户目录\n";
        return 1;
    }
    auto launch = buildCommand(args, toolrun::ownEnvironment(), *dataDir / "cli-sessions", config,
                               toolrun::RealEnv(toolrun::LookPath));
    if (!launch) {
        err << launch.error().text() << "\n";
        return 1;
    }
    auto code = toolrun::runForeground(launch->command);
    // Cleanup comes before the result is examined, so the session file is removed even when the
    // tool could not be started.
    launch->cleanup();
    if (!code) {
        err << "工具启动失败，请在客户端工具管理中重新安装： " << code.error().text() << "\n";
        return 1;
    }
    return *code;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Handling the empty list here is what allows the later reads of args[0].
    if (args.empty() || (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help"))) {
        out << usageText();
        return 0;
    }
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
        out << "Corvalet " << config::kVersion << "\n";
        return 0;
    }
    // The wrapper mode leaves before the data folder or the client is needed; the arguments after
    // the mode's name are passed on.
    if (args[0] == "__run-tool") return toolrun::RunWrapped({args.begin() + 1, args.end()}, err);
    std::string tool;
    if (args[0] == "claude" || args[0] == "claude-code")
        tool = "claude-code";
    else if (args[0] == "codex")
        tool = "codex";
    else {
        err << "未知命令。corvalet --help 查看帮助\n";
        // An unknown command exits with 2, while failures on the way to starting a tool exit with
        // 1.
        return 2;
    }
    auto dataDir = account::DefaultDir();
    if (!dataDir) {
        err << "无法读取当前用户的数据目录\n";
        return 1;
    }
    // The sweep runs before the client is asked, so leftovers go even when the client is closed.
    cleanStaleSessions(*dataDir / "cli-sessions", fs::file_time_type::clock::now());
    auto config = Request(base::Context::background(), *dataDir, tool);
    if (!config) {
        err << config.error().text() << "\n";
        return 1;
    }
    // The tool takes over this console next; buffered text must be out first or it could appear
    // after the tool's own output.
    err.flush();
    out.flush();
    return run({args.begin() + 1, args.end()}, err, *config);
}

}  // namespace corvalet::consolelaunch
