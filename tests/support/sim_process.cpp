/*
 * Starts the simulator with its standard output on a pipe and waits for one line of JSON that
 * tells where it listens. The constructor returns only once that line has been parsed, so the
 * accessors and control calls can rely on it. Control calls are ordinary HTTP requests to the
 * announced URL, and stop() ends and reaps the child.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "base/spawn_posix.h"
#include "platform/http_client.h"

extern char** environ;

namespace corvalet::testing {

SimProcess::SimProcess() : SimProcess(Options{}) {}

SimProcess::SimProcess(Options options) {
    std::vector<std::string> args = {CORVALET_SIM_BINARY};
    if (options.plain) args.push_back("--plain");
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    base::SpawnVectors vectors(args);

    int fds[2];
    // Close-on-exec keeps the child from inheriting the pipe's own descriptors beside its standard
    // output.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("sim: pipe failed");
    int rc = 0;
    {
        base::SpawnFileActions actions;
        actions.dup(fds[1], STDOUT_FILENO);
        rc = posix_spawn(&pid_, vectors.program(), actions.get(), nullptr, vectors.argv(), vectors.envp());
    }
    // The parent must drop its write end, or a child that exits early would never show as end of
    // file and the loop would wait the full 20 seconds.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("sim: cannot start " + args[0]);
    }

    // The first line, within a generous limit: a sim that does not start must not hang the test.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        // Recomputed each round so that partial output cannot extend the limit: a chunk after 5
        // seconds leaves 15000 ms for the next poll.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Parsing without exceptions turns a timeout, an early exit or malformed text into a discarded
    // value, checked next.
    first_ = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (first_.is_discarded() || !first_.contains("lines") || !first_.contains("control")) {
        // The destructor does not run when a constructor throws, so the child has to be stopped
        // here.
        stop();
        throw std::runtime_error("sim: no usable first line: " + line);
    }
    for (const auto& l : first_["lines"]) lines_.push_back(l.get<std::string>());
    caFile_ = first_.value("ca_file", "");
    controlURL_ = first_["control"].get<std::string>();
}

SimProcess::~SimProcess() { stop(); }

void SimProcess::stop() {
    // Makes a second call harmless, and keeps -1 away from kill, where it would signal every
    // process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

nlohmann::json SimProcess::control(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) const {
    auto client = platform::makeHttpClient({.timeout = std::chrono::seconds(10)});
    platform::HttpRequest request{
        .method = method, .url = controlURL_ + path, .headers = {{"Content-Type", "application/json"}}};
    if (method != "GET") request.body = body.dump();
    auto result = client->send(base::Context::background(), request);
    if (!result) throw std::runtime_error("sim control " + path + ": " + result.error().message);
    if (result->status != 200)
        throw std::runtime_error("sim control " + path + ": HTTP " + std::to_string(result->status) + " " +
                                 result->body);
    return nlohmann::json::parse(result->body);
}

int SimProcess::count(int line, const std::string& endpoint) const {
    auto counters = control("GET", "/counters");
    // An endpoint without a counter gives 0; a line outside the array throws.
    return counters["lines"].at(line).value(endpoint, 0);
}

}  // namespace corvalet::testing
