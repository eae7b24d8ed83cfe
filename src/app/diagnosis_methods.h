#pragma once
// The diagnosis screen: what each tool will really use and why, its one-click fixes, and the
// redacted text that "复制诊断信息" copies. The rules and the reader live in the diagnosis
// package; this feature only hands them what the running client knows.
//
// Binds: GetDiagnosis, GetDiagnosisReport, PickDiagnosisFolder, ApplyDiagnosisFix.
// Threads: bound methods on the call threads; the folder picker waits for the UI thread. No task
// of its own.
// Locks: none of its own; the Core, the account service and the monitor take theirs.

#include <functional>
#include <memory>
#include <string>

#include "app/binding_table.h"
#include "app/feature_context.h"
#include "app/routing_records.h"
#include "diagnosis/facts.h"
#include "toolrun/env.h"

namespace corvalet::account {
class Service;
}
namespace corvalet::linewatch {
class Monitor;
}

namespace corvalet::app {

class DiagnosisMethods {
public:
    DiagnosisMethods(FeatureContext ctx, std::shared_ptr<account::Service> svc);

    // Links to the other features, set by the App before binding.
    std::function<toolrun::Env()> ToolEnv;             // where the client looks for the tools
    std::function<EndpointStatus()> ActiveEndpoint;    // the line in use
    std::function<linewatch::Monitor*()> LineMonitor;  // its probe history; null: none
    std::function<std::string()> ClientVersion;        // the running version

    void bind(BindingTable& table);

    // What the client knows, gathered for a report; folder adds a project folder to read.
    diagnosis::Snapshot snapshot(const std::string& folder);
    // The line and the account as the client knows them now: for the screen's report, and over
    // the terminal bridge for `corvalet doctor`, so that both tell the same.
    diagnosis::LiveFacts liveFacts();

private:
    FeatureContext ctx_;
    std::shared_ptr<account::Service> svc_;
};

}  // namespace corvalet::app
