/*
 * Starts the devhost binary as a child process for tests and talks to it over raw loopback
 * sockets. The child picks its own port and announces its URL and token as JSON on the first line
 * of standard output; the constructor waits for that line, and every later request uses the port
 * taken from it. Standard error goes to a temporary file that can be read while the child runs or
 * after it ends. Event streams are separate connections, each owned by the object that reads it.
 * Once the child has been reaped its pid is set to -1, and stopping or waiting again then does
 * nothing.
 */
#include "support/devhost_process.h"

#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/crypto.h"
#include "base/spawn_posix.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace corvalet::testing {
namespace {

// write may take fewer bytes than offered, so the loop goes on from the offset until all are sent.
void writeAll(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        auto n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) throw std::runtime_error("devhost: write failed");
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string devhostBinary() { return CORVALET_DEVHOST_BINARY; }

namespace {

// The devhost started with these arguments and environment: standard output on a pipe, standard
// error in a fresh file.
struct Spawned {
    pid_t pid = -1;
    // Read end of the pipe; whoever receives the struct closes it, reaps the pid and removes the
    // file.
    int stdoutFd = -1;
    std::string stderrPath;
};

// Without env it gets this process's environment.
Spawned spawnDevhost(const std::vector<std::string>& args, std::optional<std::vector<std::string>> env = std::nullopt,
                     const std::string& program = "") {
    auto vectors =
        base::SpawnVectors::command(program.empty() ? CORVALET_DEVHOST_BINARY : program, args, std::move(env));
    Spawned out;
    // Six random bytes give 12 hex digits, which keeps tests running side by side from sharing a
    // file.
    out.stderrPath =
        (std::filesystem::temp_directory_path() / ("devhost-stderr-" + base::hexEncode(base::randomBytes(6)))).string();
    int errFd = ::open(out.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int fds[2];
    if (errFd < 0 || ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("devhost: pipe failed");
    int rc = 0;
    {
        base::SpawnFileActions actions;
        // The originals are close-on-exec, so the child keeps only these two copies as its
        // standard output and error.
        actions.dup(fds[1], STDOUT_FILENO).dup(errFd, STDERR_FILENO);
        rc = ::posix_spawn(&out.pid, vectors.program(), actions.get(), nullptr, vectors.argv(), vectors.envp());
    }
    ::close(fds[1]);
    ::close(errFd);
    // posix_spawn returns the error number itself instead of setting errno, so rc is what tells
    // failure.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error(std::string("devhost: cannot start ") + vectors.program());
    }
    // The parent's copy of the write end is closed by now; if it stayed open, a read here would
    // never see the end of the pipe when the child exits.
    out.stdoutFd = fds[0];
    return out;
}

// A file that cannot be opened reads as an empty string.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Tells a devhost that refuses its arguments from one that starts serving. A serving one is ended
// at once with SIGTERM.
DevhostRun runDevhostOnce(const std::vector<std::string>& args) {
    Spawned child = spawnDevhost(args);
    // Either it ends (the pipe closes with nothing on it) or it serves (its first line comes).
    DevhostRun run;
    pollfd p{child.stdoutFd, POLLIN, 0};
    char c = 0;
    // A closed pipe also wakes poll, but then read returns 0, so only a real byte counts as
    // serving. The wait is at most 30 seconds.
    if (::poll(&p, 1, 30000) > 0 && ::read(child.stdoutFd, &c, 1) == 1) {
        run.served = true;
        ::kill(child.pid, SIGTERM);
    }
    ::close(child.stdoutFd);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // After serving, the exit was caused by the SIGTERM above and says nothing about the
    // arguments, so no code is recorded.
    if (!run.served && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    // Read after waitpid, when the child has written all it is going to write.
    run.stderrText = readWhole(child.stderrPath);
    std::filesystem::remove(child.stderrPath);
    return run;
}

// The stream owns the socket it was given.
EventStream::~EventStream() { ::close(fd_); }

// Returns the next named event, or nothing on timeout, closed connection or read error alike.
// Frames already buffered are handed out before the deadline is looked at, so they are returned
// even when it has passed.
std::optional<std::pair<std::string, nlohmann::json>> EventStream::next(
    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // A blank line ends a frame. "event: a\ndata: 1\n\n" yields the name a and the data 1, and
        // bytes after it stay buffered for the next call.
        auto end = buffer_.find("\n\n");
        if (end != std::string::npos) {
            std::string frame = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            std::string name, data;
            std::size_t pos = 0;
            // The last line of a frame has no newline of its own; it is read up to the end and the
            // loop breaks there.
            while (pos <= frame.size()) {
                auto nl = frame.find('\n', pos);
                std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
                if (line.starts_with("event: ")) name = line.substr(7);
                if (line.starts_with("data: ")) data = line.substr(6);
                if (nl == std::string::npos) break;
                pos = nl + 1;
            }
            if (name.empty()) continue;  // comments and the header's end
            // Data that is not valid JSON gives a discarded value instead of an exception.
            return std::make_pair(name, nlohmann::json::parse(data, nullptr, false));
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Whole milliseconds only, so less than one left counts as none. poll would take a
        // negative value as no limit.
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buf[4096];
        auto n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
        // Drop the response head once it is complete.
        if (buffer_.starts_with("HTTP/")) {
            auto head = buffer_.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            buffer_.erase(0, head + 4);
        }
    }
}

// Events with other names are read and dropped, so they cannot be waited for afterwards. The
// deadline is set once, so a steady flow of them does not extend the wait.
std::optional<nlohmann::json> EventStream::waitFor(const std::string& name, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (auto ev = next(deadline)) {
        if (ev->first == name) return ev->second;
    }
    return std::nullopt;
}

DevhostProcess::DevhostProcess(Options options) {
    token_ = base::hexEncode(base::randomBytes(12));
    // Port 0 lets the system choose a free port; the real one is known only from the first output
    // line.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--token", token_};
    args.insert(args.end(), options.args.begin(), options.args.end());

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Splits at the first '=', since values may contain more of them: "A=b=c" becomes A with
        // "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Removal comes before setting, so a name given in both lists ends up set.
    for (auto& name : options.unsetEnv) env.erase(name);
    for (auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);

    Spawned child = spawnDevhost(args, std::move(envStrings), options.program);
    pid_ = child.pid;
    stderrPath_ = child.stderrPath;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The line may come in several reads. Running out of the 30 seconds or an early exit leaves
    // the loop with whatever came, and the JSON check below turns that into an error.
    while (line.find('\n') == std::string::npos) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{child.stdoutFd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[1024];
        auto n = ::read(child.stdoutFd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(child.stdoutFd);
    auto first = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!first.is_object() || !first.contains("url")) {
        // The destructor does not run when a constructor throws, so the child is ended here. That
        // also lets stderrText() give its full output.
        stop();
        throw std::runtime_error("devhost: no usable first line: " + line + "\n" + stderrText());
    }
    url_ = first["url"];
    if (first["token"] != token_) throw std::runtime_error("devhost: token not taken");
    port_ = static_cast<unsigned short>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

DevhostProcess::~DevhostProcess() {
    stop();
    std::error_code ec;
    // The error_code form does not throw for a failed removal, which matters in a destructor.
    std::filesystem::remove(stderrPath_, ec);
}

// Sends SIGTERM and waits without a limit for the exit. Returns the exit code, or -1 if the child
// was ended by a signal or had been reaped before.
int DevhostProcess::stop() {
    // This guard is vital: kill with pid -1 signals every process the user may signal, and pid 0
    // the whole process group.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits without sending a signal. An empty result means still running when time ran out, or
// already reaped. The state is checked before the deadline, so a wait of 0 still notices a
// finished child.
std::optional<int> DevhostProcess::waitForExit(std::chrono::milliseconds within) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string DevhostProcess::stderrText() const { return readWhole(stderrPath_); }

// Without a token argument the process's own token is sent; an empty string sends no Authorization
// header, which lets a test make an unauthenticated request.
std::pair<int, std::string> DevhostProcess::request(const std::string& method, const std::string& target,
                                                    const std::string& body, std::optional<std::string> token) const {
    std::string useToken = token ? *token : token_;
    // Connection: close makes the server end the connection after its answer, so reading to the
    // end yields the whole response.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!useToken.empty()) req += "Authorization: Bearer " + useToken + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connectLoopback(port_);
    writeAll(fd, req);
    std::string resp;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto headEnd = resp.find("\r\n\r\n");
    if (!resp.starts_with("HTTP/1.1 ") || headEnd == std::string::npos)
        throw std::runtime_error("devhost: bad response");
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    int status = std::stoi(resp.substr(9, 3));
    return {status, resp.substr(headEnd + 4)};
}

// An answer that is not JSON comes back as a discarded value along with its status.
CallAnswer DevhostProcess::call(const std::string& method, const nlohmann::json& args,
                                std::optional<std::string> token) const {
    auto [status, body] = request("POST", "/call/" + method, args.dump(), token);
    return {status, nlohmann::json::parse(body, nullptr, false)};
}

std::unique_ptr<EventStream> DevhostProcess::events() const {
    int fd = connectLoopback(port_);
    // The token travels in the query here, not in a header. The response head is left unread, for
    // EventStream to drop.
    writeAll(fd, "GET /events?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return std::make_unique<EventStream>(fd);
}

// A connected socket to the port on 127.0.0.1; throws when nothing listens there.
int connectLoopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call skips connect, and a failed connect closes the socket before throwing.
    // On success the caller has to close it.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot connect to 127.0.0.1");
    }
    return fd;
}

}  // namespace corvalet::testing
