/*
 * Filters a process list down to one tool. Running takes the list from the caller's lister and
 * tests each process by its names and, on POSIX hosts, also by its image path; RunningAt narrows
 * that result to one executable. Both check the slug before listing, so an unknown one fails
 * without calling the lister.
 */
#include "toolrun/running.h"

#include "toolrun/exe_path.h"
#include "toolrun/tool.h"

namespace corvalet::toolrun {

namespace {

// The native Claude Code installer keeps each version as a program named by its version in
// .../claude/versions/, so neither its image name nor a start without the link says "claude".
bool isVersionedClaude(const std::string& imagePath) {
    std::string_view p = imagePath;
    auto slash = p.find_last_of('/');
    // For /opt/claude/versions/2.0.1 the directory part is /opt/claude/versions, which matches; a
    // path without a slash never does.
    if (slash == std::string_view::npos) return false;
    return p.substr(0, slash).ends_with("/claude/versions");
}

bool belongsTo(const Tool& tool, const Proc& p) {
    if (matchesProcessName(tool, p.Name, kHostStyle)) return true;
    if (kHostStyle != NameStyle::Posix) return false;
    if (!p.Command.empty() && matchesProcessName(tool, p.Command, kHostStyle)) return true;
    return tool.Slug == "claude-code" && isVersionedClaude(p.Path);
}

}  // namespace

base::Result<std::vector<CliProcessInfo>> Running(std::string_view slug, const Lister& lister, int ownPID) {
    const Tool* tool = findTool(slug);
    if (!tool) return base::fail(kUnsupportedTool);
    auto procs = CV_TRY(lister());
    std::vector<CliProcessInfo> out;
    for (Proc& p : procs) {
        if (p.PID == ownPID || !belongsTo(*tool, p)) continue;
        // The name and path are moved out only after belongsTo has read them.
        out.push_back({p.PID, std::move(p.Name), std::move(p.Path)});
    }
    return out;
}

base::Result<std::vector<CliProcessInfo>> RunningAt(std::string_view slug, const std::string& exePath,
                                                    const Lister& lister, int ownPID) {
    if (!findTool(slug)) return base::fail(kUnsupportedTool);
    // This test comes before the lister is called, so for a script even a lister that would fail
    // gives an empty success.
    if (exePath.empty() || !IsNativeExecutable(exePath)) return std::vector<CliProcessInfo>{};
    auto running = CV_TRY(Running(slug, lister, ownPID));
    std::string want = normalizeExePath(exePath);
    std::vector<CliProcessInfo> out;
    for (CliProcessInfo& p : running) {
        if (p.Path.empty() || sameExePath(normalizeExePath(p.Path), want)) out.push_back(std::move(p));
    }
    return out;
}

}  // namespace corvalet::toolrun
