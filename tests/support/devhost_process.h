#pragma once
// Runs the built corvalet-devhost as a child process for a black-box test: its own home and data
// folders through the environment, calls over its HTTP transport, and its event stream.
// Throws std::runtime_error when the devhost cannot be started.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvalet::testing {

struct CallAnswer {
    int status = 0;
    nlohmann::json body;

    bool resolved() const { return status == 200 && body.is_object() && !body.contains("error"); }
    std::string error() const {
        return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
    }
    const nlohmann::json& result() const { return body.at("result"); }
};

// One open Server-Sent Events stream.
class EventStream {
public:
    EventStream(int fd) : fd_(fd) {}
    ~EventStream();
    // The next event of that name within the time, as (name, payload); skips other events.
    std::optional<nlohmann::json> waitFor(const std::string& name, std::chrono::milliseconds within);

private:
    std::optional<std::pair<std::string, nlohmann::json>> next(std::chrono::steady_clock::time_point deadline);
    int fd_;
    std::string buffer_;
};

// The built devhost program.
std::string devhostBinary();

// One run of the devhost with exactly these arguments, for checks of what it refuses to start with.
struct DevhostRun {
    bool served = false;  // it printed its first line, so it was serving (then it was stopped)
    int exitCode = -1;    // -1 when it did not end by itself
    std::string stderrText;
};
DevhostRun runDevhostOnce(const std::vector<std::string>& args);

class DevhostProcess {
public:
    struct Options {
        std::vector<std::string> args;           // extra command-line options
        std::map<std::string, std::string> env;  // set in the child (HOME, XDG_CONFIG_HOME, ...)
        std::vector<std::string> unsetEnv;       // removed in the child
        std::string program;                     // another copy of the devhost; empty: the built one
    };

    explicit DevhostProcess(Options options);
    ~DevhostProcess();
    DevhostProcess(const DevhostProcess&) = delete;
    DevhostProcess& operator=(const DevhostProcess&) = delete;

    const std::string& url() const { return url_; }
    const std::string& token() const { return token_; }
    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }

    // POST /call/<method> with the token (or the given one; empty sends none).
    CallAnswer call(const std::string& method, const nlohmann::json& args = nlohmann::json::array(),
                    std::optional<std::string> token = std::nullopt) const;
    // Any request; returns (status, body text).
    std::pair<int, std::string> request(const std::string& method, const std::string& target,
                                        const std::string& body = "",
                                        std::optional<std::string> token = std::nullopt) const;
    std::unique_ptr<EventStream> events() const;

    // Everything the devhost wrote to its standard error so far.
    std::string stderrText() const;

    // SIGTERM and wait for the exit status; called by the destructor.
    int stop();
    // Waits for the devhost to end by itself (the page quit the application); its exit status,
    // or none when it still runs after the time.
    std::optional<int> waitForExit(std::chrono::milliseconds within);

private:
    pid_t pid_ = -1;
    std::string url_, token_;
    unsigned short port_ = 0;
    std::string stderrPath_;
};

// A connected socket to the port on 127.0.0.1; throws when nothing listens there.
int connectLoopback(unsigned short port);

}  // namespace corvalet::testing
