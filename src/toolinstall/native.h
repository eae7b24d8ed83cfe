#pragma once
// The installer: runs a tool vendor's own install script unattended (PowerShell on Windows, the
// shell script with bash on Linux, into the user's home), falls back to the service's download
// mirror through the local relay, and accepts the run only when the tool's native executable
// (an ".exe"; an ELF file on Linux) is found and reports a well-formed (and, when asked, the
// requested) version. It also answers the version questions of the tools screen.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "toolinstall/env_list.h"
#include "toolinstall/execute.h"
#include "toolinstall/progress.h"
#include "toolinstall/relay.h"
#include "toolinstall/script.h"
#include "toolinstall/ticket.h"
#include "toolinstall/userpath.h"
#include "toolrun/env.h"

namespace corvalet::toolinstall {

using SourceMap = std::map<std::string, std::vector<std::string>>;

// The relay settings of one tool: the path prefix it serves, the vendor's release base that
// the install scripts download from, and the script variable whose assignment sets that base in
// the PowerShell script and in the shell script.
struct RelayTool {
    std::string prefix;
    std::string officialBase;
    std::string baseVariable;       // "$DOWNLOAD_BASE_URL"; matched without regard to case
    std::string shellBaseVariable;  // "GCS_BUCKET"; matched exactly, as the shell does
};
const RelayTool* relayToolFor(const std::string& tool);

// The built-in mirror base (no trailing "/") and the one host:port a proxy ticket may name.
extern const char* const kBuiltinMirrorBase;
extern const char* const kProxyAllowed;

class Native {
public:
    std::string Root;                                   // job folders and logs
    std::optional<platform::HttpClientOptions> Client;  // template of every client; copied
    // Makes the client that fetches the official scripts from the options the run settled on
    // (no redirects followed, 30-second limit); default: platform::makeHttpClient.
    std::function<std::shared_ptr<platform::HttpClient>(const platform::HttpClientOptions&)> ScriptHttp;
    std::function<toolrun::Env()> Env;  // default: real environment, no PATH lookup
    Executor Run;                       // default: Execute
    std::string GOOS;                   // "windows", "linux"; empty: this system; others are refused
    std::optional<SourceMap> Sources;
    std::optional<SourceMap> LatestSources;
    std::function<base::Result<std::string>(const base::Context&, const std::string& tool)> SiteLatest;
    ProxyTicketFunc Ticket;
    std::string MirrorBase;
    std::function<std::chrono::system_clock::time_point()> Now;
    RelayTuning Tune;
    std::function<base::Result<PathChange>(std::string_view folder)> AddToPath;
    std::function<EnvList()> Environ;  // the client's own environment; default: this process's

    InstallOutcome Install(const base::Context& token, const std::string& tool, const std::string& version,
                           const ProgressFn& progress);

    base::Result<std::string> Latest(const base::Context& token, const std::string& tool);
    base::Result<std::string> ReadVersion(const base::Context& token, const std::string& tool,
                                          const std::string& exePath);

    bool isMirror(const std::string& url) const;
    std::string mirrorBase() const;
    std::vector<std::string> sources(const std::string& tool) const;

    // The installer's wrapper script, as written to the job folder.
    static const std::string& wrapperScript();
    // %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe for a given SystemRoot.
    static std::string powershellPath(const std::string& systemRoot);
    // The bash that runs the shell install scripts: /bin/bash, else /usr/bin/bash.
    static std::string bashPath();
    // The arguments after the script's path that ask a shell install script for a version.
    static std::vector<std::string> shellScriptArgs(const std::string& tool, const std::string& version);

    struct Attempt;  // one try of one source (native.cpp)

private:
    std::string goos() const;
    std::chrono::system_clock::time_point now() const { return Now ? Now() : std::chrono::system_clock::now(); }
    EnvList ownEnvironment() const { return Environ ? Environ() : processEnvironment(); }
    Executor runner() const { return Run ? Run : Executor(Execute); }
    toolrun::Env toolEnv() const { return Env ? Env() : toolrun::RealEnv(nullptr); }
    base::Result<std::string> readLatest(const base::Context& token, const std::string& tool, const std::string& url);
    void ensureOnPath(const std::string& home, const ProgressFn& progress, const std::string& logPath);
    friend struct NativeRun;
};

// Whether a path is the tool's native program on that system: Windows by the ".exe" extension;
// elsewhere any executable that is not a "#!" launcher script.
bool isNativeExecutable(const std::string& goos, const std::string& path);

// The version line of a tool's "--version" output: the first group is the version itself.
const char* versionPattern(const std::string& tool);

// The first line of cleaned, trimmed "--version" output that matches the tool's pattern: the
// whole line trimmed, and the version in it as printed.
std::optional<std::pair<std::string, std::string>> matchVersionLine(const std::string& tool, const std::string& output);

// Keeps only a folder directly under root whose name begins with "job-"; removes it with all it holds.
void removeJob(const std::filesystem::path& root, const std::filesystem::path& job);

// Rewrites an install script so it downloads from the relay instead of the vendor.
base::Result<std::string> rewriteScript(const std::string& script, const std::string& tool,
                                        const std::string& relayBase, ScriptKind kind = ScriptKind::PowerShell);

}  // namespace corvalet::toolinstall
