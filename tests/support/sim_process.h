#pragma once
// Runs the built corvalet-sim as a child process for a test: starts it, reads its first line
// (line URLs, CA file, control URL, demo account), talks to its control API, and stops it at the
// end. Throws std::runtime_error when the sim cannot be started or a control call fails.

#include <sys/types.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalet::testing {

class SimProcess {
public:
    struct Options {
        bool plain = false;  // the lines over HTTP instead of HTTPS
        std::vector<std::string> extraArgs;
    };

    SimProcess();
    explicit SimProcess(Options options);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    // Empty with Options::plain.
    const std::string& caFile() const { return caFile_; }
    const std::string& controlURL() const { return controlURL_; }
    const nlohmann::json& firstLine() const { return first_; }
    std::string demoEmail() const { return first_["demo"]["email"]; }
    std::string demoPassword() const { return first_["demo"]["password"]; }
    pid_t pid() const { return pid_; }

    // A call to the control API; returns the decoded answer, throws on a transport failure or a
    // status other than 200.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object()) const;
    // How often the line (0..2) was asked for "METHOD /pattern", e.g. "POST /api/client/login".
    int count(int line, const std::string& endpoint) const;

    // SIGTERM and wait; called by the destructor.
    void stop();

private:
    pid_t pid_ = -1;
    nlohmann::json first_;
    std::vector<std::string> lines_;
    std::string caFile_;
    std::string controlURL_;
};

}  // namespace corvalet::testing
