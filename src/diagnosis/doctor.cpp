/*
 * Runs the diagnosis as a command and turns its verdict into an exit status. DoctorMain completes
 * the options first, from the working folder, the running client and the takeover manifest,
 * because runDoctor gathers with them as they stand and then judges and renders that one snapshot.
 */
#include "diagnosis/doctor.h"

#include "account/data_dir.h"
#include "base/path_text.h"
#include "config/build_config.h"
#include "diagnosis/client_status.h"
#include "diagnosis/render.h"
#include "diagnosis/rules.h"
#include "platform/data_dir.h"

namespace corvalet::diagnosis {

DoctorOutcome runDoctor(const GatherOptions& options, bool report, bool color) {
    Snapshot s = gather(options);
    Report r = diagnose(s);
    return {renderText(s, r, redactorFor(s), RenderOptions{.color = color, .header = report}),
            r.needsAttention() ? 1 : 0};
}

int DoctorMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal) {
    bool report = false;
    for (const auto& a : args) {
        if (a == "--report") {
            report = true;
        } else {
            // Status 2 keeps a wrong argument apart from the 1 of a finding, and nothing has been
            // read yet.
            err << kDoctorUsage << "\n";
            return 2;
        }
    }
    auto dataDir = account::DefaultDir();
    if (!dataDir) {
        err << "无法读取当前用户的数据目录\n";
        return 1;
    }
    GatherOptions o = processGatherOptions(*dataDir);
    o.clientVersion = config::kVersion;
    std::error_code ec;
    // A working folder that cannot be determined is left out, and the diagnosis goes on without
    // it.
    if (auto cwd = std::filesystem::current_path(ec); !ec) o.projectDirs.push_back(cwd);
    // The line and the account come from the running client, when one proves itself.
    o.live = askRunningClient(base::Context::background(), *dataDir);
    // The line the tools were last pointed at, for the proxy check.
    auto manifest = readFact(*dataDir / "takeover.json", 1024 * 1024);
    // A manifest that is unreadable or malformed leaves probeLine as it was.
    if (manifest.readable()) {
        auto j = nlohmann::json::parse(manifest.bytes, nullptr, false);
        if (j.is_object() && j.contains("records") && j["records"].is_object()) {
            // The library keeps object keys sorted, so the first match goes by name and not by
            // file order: a "claude-code" record comes before a "codex" one.
            for (const auto& [tool, rec] : j["records"].items()) {
                if (rec.is_object() && rec.contains("endpoint") && rec["endpoint"].is_string()) {
                    o.probeLine = rec["endpoint"].get<std::string>();
                    break;
                }
            }
        }
    }
    // The client's current line is the one a tool started now would use.
    if (o.live && !o.live->lineURL.empty()) o.probeLine = o.live->lineURL;
    // An empty NO_COLOR does not count as set.
    bool color = terminal && platform::getEnv("NO_COLOR").empty() && platform::getEnv("TERM") != "dumb";
    auto outcome = runDoctor(o, report, color);
    out << outcome.text;
    out.flush();
    return outcome.status;
}

}  // namespace corvalet::diagnosis
