#pragma once
// The install manager: at most one installation at a time, each under a hard time limit, its
// records published as progress, its verified results remembered, and a cancel that waits for
// the run to end.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "toolinstall/progress.h"

namespace corvalet::toolinstall {

class Manager {
public:
    InstallFunc Run;                            // the installer; empty: every install is refused
    std::function<void(const Progress&)> Emit;  // receives every published record; optional
    // Limits of a run and of a cancel's wait; the defaults are the product's (tests shorten them).
    std::chrono::steady_clock::duration RunLimit = std::chrono::minutes(15);
    std::chrono::steady_clock::duration CancelWait = std::chrono::seconds(10);

    // Runs one installation to its end; the error's text is the final message shown.
    base::Status Install(const base::Context& token, const std::string& tool, const std::string& version);
    // Stops the running installation and waits for it, or clears a finished record.
    base::Status Cancel(const std::string& tool);
    Progress Snapshot();
    // The remembered result of the tool, and whether it was verified at exactly this path.
    std::pair<Result, bool> Verified(const std::string& tool, const std::string& binPath);

private:
    struct Job {
        std::string tool;
        base::Context token = base::Context::background();
        std::mutex doneMu;
        std::condition_variable doneCv;
        bool done = false;
    };

    void publish(const Progress& p);
    // The record and text of a run that failed or was stopped.
    Progress finalFailure(const std::string& tool, const Job& job, const base::Status& status,
                          const Result& result) const;

    std::mutex mu;  // guards active, last and results
    std::shared_ptr<Job> active;
    Progress last;
    std::optional<std::map<std::string, Result>> results;
};

}  // namespace corvalet::toolinstall
