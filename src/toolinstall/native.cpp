// The installer run: sources tried in order, each attempt fetching a script (from the vendor,
// or from the mirror through the relay) and running it (PowerShell on Windows, bash on Linux),
// then the hard check of what was installed.

#include "toolinstall/native.h"

#include <filesystem>
#include <regex>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/path_text.h"
#include "toolinstall/install_log.h"
#include "toolinstall/local_bin_hint.h"
#include "toolinstall/mirror.h"
#include "toolinstall/redactor.h"
#include "toolinstall/script.h"
#include "toolinstall/url.h"
#include "toolinstall/version_text.h"
#include "toolrun/detect.h"
#include "toolrun/exe_path.h"

namespace corvalet::toolinstall {

namespace fs = std::filesystem;

namespace {

// Longest "--version" line the version pattern is run over: a version and the tool's name fit
// many times; longer lines would make std::regex recurse deep enough to overflow the stack.
constexpr std::size_t kMaxVersionLine = 256;

// List order is trying order: install() walks from the first entry, so the vendor's address comes
// before the mirror's copy. A tool with no entry here ends up with an empty list, which Install
// refuses before it creates anything on disk.
SourceMap builtinSources(const std::string& goos, const std::string& mirror) {
    if (goos == "windows") {
        return {{"claude-code", {"https://claude.ai/install.ps1", mirror + "/claude-code-releases/bootstrap.ps1"}},
                {"codex", {"https://chatgpt.com/codex/install.ps1", mirror + "/codex/install.ps1"}}};
    }
    // The shell scripts the vendors' documentation pipes into bash, and the mirror's copies of
    // them beside the PowerShell ones.
    return {{"claude-code", {"https://claude.ai/install.sh", mirror + "/claude-code-releases/bootstrap.sh"}},
            {"codex", {"https://chatgpt.com/codex/install.sh", mirror + "/codex/install.sh"}}};
}

// What Windows calls an ".exe" is an executable ELF file on Linux; the messages say which.
const char* notNativeText(const std::string& goos) {
    return goos == "windows" ? "检测到的程序不是原生 EXE，请确认官方安装是否完成：%s"
                             : "检测到的程序不是原生可执行文件，请确认官方安装是否完成：%s";
}

std::string withLog(const std::string& text, const std::string& logPath) {
    return base::format("%s\n安装日志：%s", {text, logPath});
}

// The separator goes in once something has been written, so empty leading items leave no stray
// one: {"", "b"} gives "b", while {"a", "b"} with "; " gives "a; b".
std::string joinList(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> matchVersionLine(const std::string& tool,
                                                                    const std::string& output) {
    std::regex re(versionPattern(tool));
    std::size_t start = 0;
    // The bound is inclusive so that empty output, or the empty piece after a final newline, still
    // gets one pass and leaves through the break. For "a\n" the second pass starts at 2, the size,
    // and sees an empty line, which matches neither pattern.
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch m;
        // The length test must stay before the match, since it is what keeps long lines away from
        // the regex. The whole line has to match: "v2.0.14 (Claude Code)" returns that full text
        // and "v2.0.14", while a sentence that merely mentions a version is passed over.
        if (line.size() <= kMaxVersionLine && std::regex_match(line, m, re))
            return std::pair{std::string(trimSpace(m.str(0))), m.str(1)};
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// Takes off one lowercase "v", so that a tool printing "v2.0.14" agrees with a request for
// "2.0.14".
std::string dropV(std::string v) {
    if (v.starts_with("v")) v.erase(0, 1);
    return v;
}

// Eight bytes fill the 64-bit number exactly, first byte highest, so nothing is shifted out: bytes
// ending 1, 2 after zeros give 258. The remainder has at most ten digits and is not padded;
// uniqueness is left to the folder creation in Install.
std::string randomDigits() {
    std::string bytes = base::randomBytes(8);
    std::uint64_t n = 0;
    for (unsigned char c : bytes) n = n * 256 + c;
    return std::to_string(n % 10000000000ULL);
}

}  // namespace

// The inner groups are non-capturing so that group 1 stays the version, which matchVersionLine
// relies on. "codex-cli 0.46.0" yields "0.46.0", and a suffix such as "-beta.1" belongs to the
// version. Any tool other than claude-code gets the codex pattern.
const char* versionPattern(const std::string& tool) {
    if (tool == "claude-code") return R"((v?\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?)(?:\s+\(Claude Code\))?\s*)";
    return R"(codex(?:-cli)?\s+(v?\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?)\s*)";
}

bool isNativeExecutable(const std::string& goos, const std::string& path) {
    if (goos == "windows") {
        // The name alone decides here; the file is not opened. Taking the last component first
        // keeps a dot in a folder name out of it, and the last dot counts: "CODEX.EXE" passes,
        // "codex.cmd" and "codex.exe.bak" do not.
        std::string name = base::pathToUtf8(base::pathFromUtf8(path).filename());
        auto dot = name.rfind('.');
        return dot != std::string::npos && toLower(name.substr(dot)) == ".exe";
    }
    // An executable ELF file (a link to one counts): a "#!" launcher or any other file does not.
    return toolrun::IsNativeExecutable(path);
}

std::string Native::bashPath() {
    std::error_code ec;
    for (const char* candidate : {"/bin/bash", "/usr/bin/bash"}) {
        // The error_code form makes a path that cannot be examined count as absent instead of
        // throwing.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    // With neither file found the usual path is returned anyway, so callers get a non-empty path
    // but no proof that bash exists.
    return "/bin/bash";
}

std::vector<std::string> Native::shellScriptArgs(const std::string& tool, const std::string& version) {
    // Claude Code's script takes the target as its one argument ("bash -s 2.0.14" in the
    // vendor's documentation); Codex's takes the release after "--release", as its PowerShell
    // script takes -Release.
    if (tool == "codex") return {"--release", version};
    // The version may also be the word "latest" or, for claude-code, "stable"; both are handed on
    // as they are for the script to resolve.
    return {version};
}

void removeJob(const fs::path& root, const fs::path& job) {
    std::error_code ec;
    // The comparison is purely textual, without touching the disk. Under root "/r", "/r/job-12"
    // becomes "job-12" and qualifies; "/r/job-12/x" has two parts, "/r" becomes ".", and "/other"
    // becomes "../other", so all three are left alone. This guard stands before a recursive delete
    // and must not be loosened.
    fs::path rel = job.lexically_relative(root);
    if (rel.empty() || std::distance(rel.begin(), rel.end()) != 1 || !base::pathToUtf8(rel).starts_with("job-")) return;
    // Filesystem errors land in ec and are dropped, because this runs from a destructor in
    // Install, where an exception would end the process.
    fs::remove_all(job, ec);
}

std::string Native::powershellPath(const std::string& systemRoot) {
    // Trailing separators are cut so the joined path has single ones: "D:\Windows\" and
    // "D:\Windows" give the same result. An empty argument, which is what systemRoot() returns
    // when the variable is missing, falls back to the C: drive.
    std::string root = systemRoot.empty() ? "C:\\Windows" : systemRoot;
    while (root.ends_with("\\") || root.ends_with("/")) root.pop_back();
    return root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// Native programs report failure through $LASTEXITCODE rather than by throwing, so the script
// tests it apart from the catch and passes a non-zero code on unchanged. It stays null if no such
// program ran, hence the null test. The text is a function-local static, so the returned reference
// stays valid.
const std::string& Native::wrapperScript() {
    // Runs the official script with the target of the tool, UTF-8 output, TLS 1.2, no progress
    // bars; any failure becomes a message on standard error and exit code 1.
    static const std::string text =
        "param(\n"
        "  [string]$Installer,\n"
        "  [string]$Tool,\n"
        "  [string]$Target\n"
        ")\n"
        "$ErrorActionPreference = 'Stop'\n"
        "$ProgressPreference = 'SilentlyContinue'\n"
        "$u = New-Object System.Text.UTF8Encoding $false\n"
        "[Console]::OutputEncoding = $u\n"
        "$OutputEncoding = $u\n"
        "[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor "
        "[Net.SecurityProtocolType]::Tls12\n"
        "try {\n"
        "  if ($Tool -eq 'codex') {\n"
        "    & $Installer -Release $Target\n"
        "  } elseif ($Tool -eq 'claude-code') {\n"
        "    & $Installer -Target $Target\n"
        "  } else {\n"
        "    throw 'Unsupported tool'\n"
        "  }\n"
        "  if ($null -ne $LASTEXITCODE -and $LASTEXITCODE -ne 0) {\n"
        "    exit $LASTEXITCODE\n"
        "  }\n"
        "} catch {\n"
        "  [Console]::Error.WriteLine($_.Exception.Message)\n"
        "  exit 1\n"
        "}\n";
    return text;
}

std::string Native::goos() const {
    // The override wins over the build's own system and steers script choice, command line and
    // checks alike, so they cannot disagree within a run.
    if (!GOOS.empty()) return GOOS;
#ifdef _WIN32
    return "windows";
#else
    return "linux";
#endif
}

std::vector<std::string> Native::sources(const std::string& tool) const {
    // A configured map replaces the built-in one as a whole; a tool left out of it has no sources,
    // even if the built-in map knows it.
    SourceMap map = Sources ? *Sources : builtinSources(goos(), mirrorBase());
    auto it = map.find(tool);
    return it == map.end() ? std::vector<std::string>{} : it->second;
}

// ---- one run ---------------------------------------------------------------------------------

struct NativeRun {
    // Held by reference, so the Native object must outlive the run.
    Native& n;
    base::Context token;
    std::string tool;
    // Already checked by Install: "latest", "stable" for claude-code, or an exact version.
    std::string version;
    ProgressFn progress;

    fs::path root, job;
    std::unique_ptr<InstallLog> log;
    std::string logPath;
    Executor run;
    // Filled by makeScriptClient, which has to succeed before install() is called.
    ScriptClient scripts;
    std::optional<ProxyTicket> ticket;  // one per run, shared by its mirror attempts
    // Set together with the ticket for claude-code and empty for other tools; attempt()
    // dereferences it on that basis.
    std::optional<URL> proxy;

    void publish(std::string phase, std::string message) {
        if (progress)
            progress({.Tool = tool, .Phase = std::move(phase), .Message = std::move(message), .LogPath = logPath});
    }
    // Needs logPath to be set, so it serves only failures that come after the log file was
    // created.
    base::Error logged(const std::string& text) const { return base::Error(withLog(text, logPath)); }

    base::Status makeScriptClient() {
        std::vector<std::string> hosts;
        // All sources are checked up front, the mirror's included, so one malformed or non-HTTPS
        // address stops the run before anything is fetched.
        for (const auto& src : n.sources(tool)) {
            auto u = parseURL(src);
            if (!u || u->scheme != "https" || u->host.empty() || u->hasUserInfo)
                return base::fail("安装源必须是有效的 HTTPS 地址");
            hosts.push_back(toLower(u->host));
        }
        platform::HttpClientOptions options = n.Client.value_or(platform::HttpClientOptions{});
        options.timeout = std::chrono::seconds(30);
        // The client must not follow redirects itself, or they would bypass the host check in the
        // callback below.
        options.redirects = platform::RedirectPolicy::Never;
        scripts.http = n.ScriptHttp ? n.ScriptHttp(options) : platform::makeHttpClient(options);
        // The host list is copied into the callback because it is used long after this function
        // has returned. A redirect must stay on HTTPS and lead to the host of one of this tool's
        // sources, compared in lowercase; a count of 4 still passes and 5 is refused.
        scripts.redirect = [hosts](const std::string& next, int requests) -> base::Status {
            auto u = parseURL(next);
            if (requests < 5 && u && u->scheme == "https" && std::ranges::find(hosts, toLower(u->host)) != hosts.end())
                return {};
            return base::fail("官方安装源返回了不支持的重定向");
        };
        return {};
    }

    // The run's ticket: reused while it stays valid for three more minutes.
    base::Status ensureTicket() {
        // A ticket without an expiry time is not reused. The comparison is strict: at 12:00:00 a
        // ticket ending at 12:03:00 is replaced, one ending at 12:03:01 is kept.
        if (ticket && ticket->ExpiresAt && n.now() + std::chrono::seconds(180) < *ticket->ExpiresAt) return {};
        if (!n.Ticket) return base::fail("当前版本没有提供凭证申请");
        auto got = CV_TRY(n.Ticket(base::Context::withTimeout(token, std::chrono::seconds(20)), tool));
        if (tool == "claude-code") {
            proxy = CV_TRY(buildProxyURL(got, kProxyAllowed));
        } else {
            CV_TRY_STATUS(checkTicketCredentials(got));
            proxy.reset();
        }
        // Stored last, after the checks have passed, so a refused ticket leaves the earlier ticket
        // and proxy in place as a matching pair.
        ticket = got;
        return {};
    }

    struct AttemptResult {
        // install() sorts failures by this: "run" means the installer was started, and "ticket"
        // ends the tries for that source.
        std::string stage;  // "ticket", "fetch" or "run"
        base::Status status;
    };

    bool windows() const { return n.goos() == "windows"; }
    ScriptKind scriptKind() const { return windows() ? ScriptKind::PowerShell : ScriptKind::Shell; }
    fs::path installerPath() const { return job / (windows() ? "official-installer.ps1" : "official-installer.sh"); }

    // Windows: PowerShell runs the wrapper, which runs the script with the tool's target.
    // Elsewhere: bash runs the script itself with the tool's arguments, as the vendors'
    // documentation has a user pipe it into bash; its standard input is empty, so nothing waits
    // for an answer.
    Command installerCommand(const EnvList& env) const {
        if (windows()) {
            // "-File" has to be the last of PowerShell's own options, since everything after it
            // goes to the wrapper script. Tool and version travel as separate arguments and are
            // not pasted into script text.
            return Command{.Path = Native::powershellPath(systemRoot(env)),
                           .Args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                    base::pathToUtf8(job / "run-installer.ps1"), "-Installer",
                                    base::pathToUtf8(installerPath()), "-Tool", tool, "-Target", version},
                           .Env = env,
                           .Dir = base::pathToUtf8(job)};
        }
        std::vector<std::string> args{base::pathToUtf8(installerPath())};
        for (auto& a : Native::shellScriptArgs(tool, version)) args.push_back(std::move(a));
        // The job folder is the working directory, so files the installer writes by relative path
        // disappear with it at the end.
        return Command{.Path = Native::bashPath(), .Args = std::move(args), .Env = env, .Dir = base::pathToUtf8(job)};
    }

    AttemptResult attempt(const std::string& src) {
        EnvList env = installerEnv(n.ownEnvironment());
        std::string script;
        // Declared before the relay so that it is destroyed after it: startMirror receives a raw
        // pointer to the redactor while setting the relay up.
        std::unique_ptr<SecretRedactor> redactor;
        std::unique_ptr<Relay> relay;
        OutputSink sink = [this](std::string_view b) { log->Write(b); };
        bool mirror = n.isMirror(src);
        if (!mirror) {
            auto fetched = fetchScript(token, scripts, src, scriptKind());
            if (!fetched) return {"fetch", base::fail(fetched.error())};
            script = std::move(*fetched);
        } else {
            // Must come before the redactor, which is built from the ticket's password, user name
            // and proxy.
            if (auto st = ensureTicket(); !st) {
                return {"ticket",
                        base::fail(base::format("下载加速需要登录 Corvalet（%s）", {shortReason(st.error())}))};
            }
            redactor = std::make_unique<SecretRedactor>(
                [this](std::string_view b) -> base::Status {
                    log->Write(b);
                    return {};
                },
                ticket->Password, ticket->Username, proxy);
            auto started = startMirror(token, MirrorSetup{.tool = tool,
                                                          .sourceURL = src,
                                                          .mirrorBase = n.mirrorBase(),
                                                          .ticket = *ticket,
                                                          .redactor = redactor.get(),
                                                          .log = log.get(),
                                                          .progress = progress,
                                                          .logPath = logPath,
                                                          .templateClient = n.Client,
                                                          .tune = n.Tune,
                                                          .scriptKind = scriptKind()});
            if (!started) {
                // Writes out text the redactor still holds back before this early return destroys
                // it; finish does not exist yet at this point.
                redactor->Flush();
                return {"fetch", base::fail(started.error())};
            }
            relay = std::move(started->relay);
            script = std::move(started->script);
            if (tool == "claude-code") {
                env = withProxyEnv(env, proxyURLText(*proxy), parseURL(n.mirrorBase())->host);
                log->note(base::format("Install proxy enabled for %s", {proxy->hostPort()}));
            } else {
                env = withLoopbackNoProxy(env);
            }
            log->note(base::format("Local relay enabled for %s", {relayToolFor(tool)->prefix}));
            sink = [r = redactor.get()](std::string_view b) { (void)r->Write(b); };  // the log under it never fails
        }
        // Common exit once the setup is done: held-back output is flushed, the relay is closed,
        // and then the error is masked, as it may quote an address carrying the ticket's
        // credentials. On a direct source both pointers are null and the status passes through
        // unchanged.
        auto finish = [&](AttemptResult r) {
            if (redactor) redactor->Flush();
            if (relay) relay->Close();
            if (!r.status && redactor) r.status = base::fail(redactor->String(r.status.error().text()));
            return r;
        };
        log->note(base::format("Official installer source: %s", {mirror ? redactor->String(src) : src}));
        // Dropping any existing mark first means the Windows file gets exactly one and the bash
        // file none.
        if (script.starts_with("\xEF\xBB\xBF")) script.erase(0, 3);
        // Windows PowerShell reads a file as UTF-8 only with a byte-order mark; bash would take
        // one for a command.
        std::string written = windows() ? "\xEF\xBB\xBF" + script : script;
        // A failed write is reported as "fetch" because the installer has not been started yet.
        if (auto st = base::writeFileAtomic(installerPath(), written); !st) return finish({"fetch", st});

        publish("install", "正在运行官方安装程序并下载工具，首次安装可能需要几分钟…");
        // From here until the reset below, log lines are also shown as install progress.
        log->setEmit([this](const std::string& line) { publish("install", line); });
        base::Status ran = run(token, installerCommand(env), sink);
        // Flushed while the log still forwards lines, so the last held-back output reaches the
        // progress display as well as the file.
        if (redactor) redactor->Flush();
        // Ends the forwarding so that later notes, such as failure summaries, go to the log alone.
        log->setEmit(nullptr);
        return finish({"run", ran});
    }

    static std::string systemRoot(const EnvList& env) {
        for (const auto& e : env) {
            // Windows treats variable names without regard to case. The search for "=" starts at
            // index 1 because Windows keeps entries that begin with one, such as "=C:=C:\work".
            // "SystemRoot=C:\Windows" has it at 10, so the value starts at 11.
            if (toLower(envName(e)) == "systemroot") return e.substr(e.find('=', 1) + 1);
        }
        return {};
    }

    base::Result<Result> verify() {
        publish("verify", "正在检测工具路径并验证版本…");
        toolrun::Env env = n.toolEnv();
        toolrun::Env fixedOnly = env;
        // The first search leaves PATH out, so a copy found there is considered only if the tool's
        // fixed places hold none.
        fixedOnly.LookPath = nullptr;
        auto found = toolrun::Detect(tool, fixedOnly);
        if (!found) found = toolrun::Detect(tool, env);
        if (!found)
            return base::fail(logged("官方安装程序已结束，但未检测到工具。请查看日志，确认安装目录和网络后重试"));
        if (!isNativeExecutable(n.goos(), *found))
            return base::fail(logged(base::format(notNativeText(n.goos()), {*found})));
        LimitedOutput out;
        Command cmd{.Path = *found,
                    .Args = {"--version"},
                    .Env = installerEnv(n.ownEnvironment()),
                    .Dir = base::pathToUtf8(job)};
        base::Status ran = run(base::Context::withTimeout(token, std::chrono::seconds(15)), cmd,
                               [&out](std::string_view b) { out.Write(b); });
        std::string cleaned = cleanOutput(out.String());
        // Noted before the status is examined, so the log keeps the output of a failed version
        // command too.
        log->note(base::format("\nVersion verification: %s", {cleaned}));
        std::string trimmed(trimSpace(cleaned));
        if (!ran) return base::fail(logged(base::format("工具版本检测失败：%w\n%s", {ran.error(), trimmed})));
        auto matched = matchVersionLine(tool, trimmed);
        if (!matched) return base::fail(logged("工具没有返回有效版本号，无法确认安装成功"));
        // Applies to exact requests. The version in the line is compared as text: "v2.0.14"
        // satisfies "2.0.14", while "2.0.15" fails the run although a working tool is installed.
        if (isVersionSyntax(version) && dropV(matched->second) != version) {
            return base::fail(logged(base::format("安装后的版本 %s 与指定版本 %s 不一致", {matched->second, version})));
        }
        // Version carries the whole printed line, such as "2.0.14 (Claude Code)", not just the
        // number compared above.
        Result result{.Tool = tool, .Version = matched->first, .BinPath = *found, .LogPath = logPath};
        if (!windows()) {
            // A program folder missing from PATH does not fail the install; the result just
            // carries the advice.
            if (auto hint = localBinHint(*found, env.Home, envValue(n.ownEnvironment(), "PATH"),
                                         envValue(n.ownEnvironment(), "SHELL"))) {
                result.PathNote = hint->note;
                result.PathLine = hint->line;
                log->note(base::format("Not on PATH: %s", {hint->line}));
            }
        }
        return result;
    }

    base::Result<Result> install() {
        std::vector<std::string> runFailures, fetchFailures;
        auto list = n.sources(tool);
        for (std::size_t s = 0; s < list.size(); ++s) {
            const std::string& src = list[s];
            std::string label = sourceHost(src);
            // The mirror gets a second try and other sources one, so a built-in list of vendor and
            // mirror means at most three attempts.
            int attempts = n.isMirror(src) ? 2 : 1;
            for (int a = 1; a <= attempts; ++a) {
                if (token.done()) return base::fail(tokenError());
                publish("download", a == 2   ? "线路不稳，正在重试下载加速…"
                                    : s == 0 ? "正在获取官方安装程序…"
                                             : "上一个安装源没有成功，改用下一个安装源重试…");
                AttemptResult r = attempt(src);
                // Checked again after the attempt, so a cancelled run is reported as such and not
                // as a failure of the source.
                if (token.done()) return base::fail(tokenError());
                // The first installer that succeeds settles the run: if verification then fails,
                // its error is returned and no further source is tried.
                if (r.status) return verify();
                std::string failLabel = a == 1 ? label : base::format("%s（第 %d 次）", {label, 2});
                const std::string& why = r.status.error().text();
                if (r.stage == "run") {
                    runFailures.push_back(failLabel + ": " + why);
                    log->note(base::format("Installer from %s failed: %s", {failLabel, why}));
                } else {
                    fetchFailures.push_back(failLabel + ": " + why);
                    log->note(base::format("Source unavailable: %s: %s", {failLabel, why}));
                }
                // Leaves only the inner loop: asking again for the same ticket is skipped, but
                // later sources still get their turn.
                if (r.stage == "ticket") break;
            }
        }
        // If an installer ran at all, its failures are listed first and the end of the log is
        // attached, since its output tells most about the cause. With fetch failures alone the
        // message points to the network instead.
        if (!runFailures.empty()) {
            std::vector<std::string> all = runFailures;
            all.insert(all.end(), fetchFailures.begin(), fetchFailures.end());
            return base::fail(logged(base::format("官方安装程序未成功（%s）\n%s", {joinList(all, "; "), log->Tail()})));
        }
        return base::fail(logged(
            base::format("无法获取官方安装程序，请检查网络或代理后重试（%s）", {joinList(fetchFailures, "; ")})));
    }

    std::string tokenError() const {
        return token.deadlineExceeded() ? "context deadline exceeded" : "context canceled";
    }
};

// Failures before the log exists return an empty Result; later ones return one with the tool and
// log path, so the caller can still offer the log.
InstallOutcome Native::Install(const base::Context& token, const std::string& tool, const std::string& rawVersion,
                               const ProgressFn& progress) {
    if (goos() != "windows" && goos() != "linux")
        return {{}, base::fail("此安装入口目前支持 Windows，请按官方文档安装当前系统的版本")};
    std::string version = rawVersion.empty() ? "latest" : rawVersion;
    bool accepted = version == "latest" || (version == "stable" && tool == "claude-code") || isVersionSyntax(version);
    if (!accepted) return {{}, base::fail("无效的工具版本号")};
    if (sources(tool).empty()) return {{}, base::fail("没有这个工具的官方安装源")};

    NativeRun r{.n = *this, .token = token, .tool = tool, .version = version, .progress = progress};
    r.root = base::pathFromUtf8(Root);
    if (auto st = base::makePrivateDirs(r.root); !st)
        return {{}, base::fail(base::format("创建安装目录失败：%w", {st.error()}))};
    std::error_code ec;
    for (int i = 0; i < 100; ++i) {
        fs::path candidate = r.root / ("job-" + randomDigits());
        // An existing folder gives false without an error, and the loop draws another number. A
        // real error ends the run at once, and a hundred collisions leave job empty, which is
        // caught after the loop.
        if (fs::create_directory(candidate, ec)) {
            r.job = candidate;
            break;
        }
        if (ec) return {{}, base::fail(base::fileError("create", candidate, ec))};
    }
    if (r.job.empty())
        return {{},
                base::fail(base::fileError("create", r.root / "job-", std::make_error_code(std::errc::file_exists)))};
    // Narrows the folder to its owner; a failure here is ignored and the run goes on.
    fs::permissions(r.job, fs::perms::owner_all, ec);
    // Covers all the returns below. It is declared after the run object and so fires first, while
    // that still exists.
    struct RemoveJob {
        fs::path root, job;
        ~RemoveJob() { removeJob(root, job); }
    } removeAtEnd{r.root, r.job};

    // Placed in root beside the job folder, with its name included ("codex-job-123.log"), so the
    // log survives the folder's removal.
    fs::path logFile = r.root / (tool + "-" + base::pathToUtf8(r.job.filename()) + ".log");
    auto log = InstallLog::create(logFile);
    if (!log) return {{}, base::fail(base::format("创建安装日志失败：%w", {log.error()}))};
    r.log = std::move(*log);
    r.logPath = base::pathToUtf8(logFile);
    Result partial{.Tool = tool, .LogPath = r.logPath};

    r.run = runner();
    if (auto st = r.makeScriptClient(); !st) return {partial, base::fail(r.logged(st.error().text()))};
    if (r.windows()) {
        if (auto st = base::writeFileAtomic(r.job / "run-installer.ps1", wrapperScript()); !st) {
            return {partial, base::fail(r.logged(st.error().text()))};
        }
    }
    auto result = r.install();
    if (!result) {
        // The error text, with any log tail, was already built inside install(), so closing the
        // log now loses nothing.
        r.log->Close();
        return {partial, base::fail(result.error())};
    }
    // Runs after verification has succeeded and returns nothing, so its outcome does not turn the
    // install into a failure.
    if (tool == "claude-code" && r.windows()) ensureOnPath(toolEnv().Home, progress, r.logPath);
    r.log->Close();
    return {*result, {}};
}

}  // namespace corvalet::toolinstall
