// The download relay sits between the install script and the mirror, so a large release file
// passes through it once more than a direct download would. This benchmark downloads a 200 MiB
// file from a loopback mirror (a plain HTTP server in this process that answers Range requests
// validated by a strong ETag) twice per iteration, in alternating order, so that a drifting
// machine affects both alike: once directly and once through the relay. A second benchmark cuts
// the mirror's connection three times during each transfer; the relay resumes on its own, while
// the direct download resumes with Range requests of its own, as a careful script would.
//
// Figures (medians over the iterations):
// - relay_pct: relay throughput as a percentage of the direct throughput (goal: at least 90).
// - refetch_per_cut_KiB: bytes the mirror sent for the relayed download beyond the file size,
//   divided by the cuts (goal: at most 1024). Counted on the mirror's side, from what its
//   send() calls accepted.
// - relay_peak_growth_MiB: the relay runs in a child process that does nothing but serve it
//   (this program started again with --relay-child); the figure is the child's VmHWM after all
//   iterations minus its VmRSS once it listened and before its first request (goal: below 16).
//   relay_baseline_MiB is that starting VmRSS: the program's own code and libraries.
// - relay_cpu_s: CPU time of the relay process per download; direct_cpu_s: CPU time of this
//   process (mirror and client together, the check of every byte included) per direct download.
// - load_1min: the machine's one-minute load average when the benchmark ended.
//
// Run with: cmake --build build-rel --target relay_bench && build-rel/bench/relay_bench
// (a Release build: the figures of a -O0 build say little).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn_posix.h"
#include "figures.h"
#include "toolinstall/relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvalet::bench::median;
using namespace std::chrono_literals;

constexpr long long kFileSize = 200LL * 1024 * 1024;
constexpr int kCuts = 3;
const std::string kETag = "\"bench-200m\"";
const std::string kPrefix = "/claude-code-releases/";
const std::string kPath = kPrefix + "9.9.9/claude.exe";

const std::string& fileBytes() {
    static const std::string file = [] {
        std::string f(static_cast<std::size_t>(kFileSize), '\0');
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
        return f;
    }();
    return file;
}

int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect");
    return fd;
}

// With a rate (bytes per second), sends no faster than that, as a mirror behind a real line would.
bool sendAll(int fd, const char* data, std::size_t size, std::atomic<long long>* counter = nullptr,
             long long rate = 0) {
    const auto start = Clock::now();
    long long sent = 0;
    while (size > 0) {
        if (rate > 0)
            std::this_thread::sleep_until(
                start + std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(rate)));
        ssize_t n = ::send(fd, data, std::min<std::size_t>(size, rate > 0 ? 256 << 10 : 1 << 20), MSG_NOSIGNAL);
        if (n <= 0) return false;
        if (counter) *counter += n;
        sent += n;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to the end of the header block; what follows it stays in `rest`.
std::string readHead(int fd, std::string& rest) {
    std::string buf;
    char tmp[4096];
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            rest = buf.substr(end + 4);
            return buf.substr(0, end + 4);
        }
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0 || buf.size() > 65536) return {};
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

std::string headerOf(const std::string& head, const std::string& name) {
    std::regex re("\r\n" + name + ":[ \t]*([^\r]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? m[1].str() : std::string();
}

// The mirror: one request per connection, the file from any path, ranges when If-Range matches.
// Cut points, once armed, end the body of the answer that reaches them with a plain close, as a
// mirror whose connection dropped would; each point cuts once.
class Mirror {
public:
    // rate: bytes per second for each answer's body, 0 for as fast as the machine goes.
    explicit Mirror(long long rate) : rate_(rate), fd_(listenLoopback(port_)), acceptor_([this] { acceptLoop(); }) {}
    ~Mirror() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::unique_lock lock(mu_);
        idle_.wait(lock, [this] { return connections_ == 0; });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    void armCuts(std::vector<long long> points) {
        std::lock_guard lock(mu_);
        cuts_ = std::move(points);
    }
    long long takeSentBody() { return sentBody_.exchange(0); }

private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            {
                std::lock_guard lock(mu_);
                ++connections_;
            }
            std::thread([this, c] {
                serve(c);
                ::close(c);
                std::lock_guard lock(mu_);
                --connections_;
                idle_.notify_all();
            }).detach();
        }
    }

    void serve(int c) {
        std::string rest;
        std::string head = readHead(c, rest);
        if (head.empty()) return;
        bool isHead = head.starts_with("HEAD ");
        long long from = 0;
        std::smatch m;
        std::string range = headerOf(head, "Range");
        std::string ifRange = headerOf(head, "If-Range");
        bool partial =
            std::regex_match(range, m, std::regex(R"(bytes=(\d+)-)")) && (ifRange.empty() || ifRange == kETag);
        if (partial) from = std::stoll(m[1]);
        long long end = kFileSize;
        if (!isHead) {
            std::lock_guard lock(mu_);
            auto cut = std::ranges::find_if(cuts_, [&](long long p) { return p > from; });
            if (cut != cuts_.end()) {
                end = *cut;
                cuts_.erase(cut);
            }
        }
        std::string answer = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        answer += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: " + kETag + "\r\n";
        answer += "Last-Modified: Wed, 01 Jan 2025 00:00:00 GMT\r\nConnection: close\r\n";
        if (partial)
            answer += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(kFileSize - 1) + "/" +
                      std::to_string(kFileSize) + "\r\n";
        answer += "Content-Length: " + std::to_string(kFileSize - from) + "\r\n\r\n";
        if (!sendAll(c, answer.data(), answer.size()) || isHead) return;
        (void)sendAll(c, fileBytes().data() + from, static_cast<std::size_t>(end - from), &sentBody_,
                      rate_);  // a gone client ends it
        ::shutdown(c, SHUT_WR);
    }

    long long rate_;
    int port_ = 0;
    int fd_;
    std::mutex mu_;
    std::condition_variable idle_;
    int connections_ = 0;
    std::vector<long long> cuts_;
    std::atomic<long long> sentBody_{0};
    std::thread acceptor_;
};

// Downloads the file and checks every byte against it; with `resume`, picks up where a broken
// answer ended with a Range request, as a script that resumes by itself would. Returns the bytes
// received; throws when they differ from the file.
long long download(int port, const std::string& path, bool resume) {
    static thread_local std::vector<char> buf(256 * 1024);
    long long done = 0;
    while (done < kFileSize) {
        int fd = connectLoopback(port);
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (done > 0) request += "Range: bytes=" + std::to_string(done) + "-\r\nIf-Range: " + kETag + "\r\n";
        request += "\r\n";
        if (!sendAll(fd, request.data(), request.size())) throw std::runtime_error("request not sent");
        std::string rest;
        std::string head = readHead(fd, rest);
        if (!head.starts_with(done > 0 ? "HTTP/1.1 206" : "HTTP/1.1 200"))
            throw std::runtime_error("unexpected answer: " + head);
        auto check = [&](const char* data, std::size_t n) {
            if (done + static_cast<long long>(n) > kFileSize || std::memcmp(data, fileBytes().data() + done, n) != 0) {
                throw std::runtime_error("received bytes differ from the file");
            }
            done += static_cast<long long>(n);
        };
        check(rest.data(), rest.size());
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            check(buf.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (!resume) break;
    }
    if (done != kFileSize) throw std::runtime_error("download ended after " + std::to_string(done) + " bytes");
    return done;
}

// ---- the relay in a process of its own ------------------------------------------------------

int relayChild(const std::string& upstream, int backoffMs) {
    corvalet::toolinstall::RelayTuning tune;
    if (backoffMs > 0) tune.Backoff = [backoffMs](int) { return std::chrono::milliseconds(backoffMs); };
    auto relay = corvalet::toolinstall::Relay::start(
        corvalet::base::Context::background(), kPrefix, upstream,
        corvalet::platform::HttpClientOptions{.proxyFromEnvironment = false}, nullptr, nullptr, tune);
    if (!relay) {
        std::cerr << relay.error().message << "\n";
        return 1;
    }
    std::cout << (*relay)->BaseURL() << std::endl;
    std::string line;
    std::getline(std::cin, line);  // the parent closes our input when it is done
    (*relay)->Close();
    return 0;
}

long long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " for the relay process");
}

class RelayProcess {
public:
    RelayProcess(const std::string& upstream, int backoffMs) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        corvalet::base::SpawnFileActions actions;
        actions.dup(in[0], STDIN_FILENO).dup(out[1], STDOUT_FILENO);
        corvalet::base::SpawnVectors command({"/proc/self/exe", "--relay-child", upstream, std::to_string(backoffMs)});
        int rc = ::posix_spawn(&pid_, command.program(), actions.get(), nullptr, command.argv(), command.envp());
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        if (rc != 0) throw std::runtime_error("cannot start the relay process");
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // The relay serves only paths under the secret that follows its port.
        const std::string origin = "http://127.0.0.1:";
        auto slash = line.find('/', origin.size());
        if (!line.starts_with(origin) || slash == std::string::npos) throw std::runtime_error("relay did not start");
        port_ = std::stoi(line.substr(origin.size(), slash - origin.size()));
        pathPrefix_ = line.substr(slash);
        baselineKiB_ = statusKiB(pid_, "VmRSS");
    }
    ~RelayProcess() {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    int port() const { return port_; }
    const std::string& pathPrefix() const { return pathPrefix_; }
    double baselineMiB() const { return static_cast<double>(baselineKiB_) / 1024; }
    double peakGrowthMiB() const { return static_cast<double>(statusKiB(pid_, "VmHWM") - baselineKiB_) / 1024; }
    double cpuSeconds() const { return corvalet::bench::processCpuMs(pid_) / 1000; }

private:
    pid_t pid_ = 0;
    int input_ = -1;
    int port_ = 0;
    std::string pathPrefix_;
    long long baselineKiB_ = 0;
};

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// state.range(0): the number of cuts per transfer (0 or kCuts); state.range(1): the mirror's
// rate in MiB/s, 0 for unpaced. Unpaced, every byte crosses loopback TCP twice on the relay's way
// and once on the direct way, on the same cores: the figure then shows what the relay costs
// when the machine, not the line, is the limit. Paced at 100 MiB/s (a line faster than nearly
// every user's), it shows whether the relay keeps up with a real mirror.
void BM_RelayAgainstDirect(benchmark::State& state) {
    const int cuts = static_cast<int>(state.range(0));
    (void)fileBytes();
    Mirror mirror(state.range(1) * 1024 * 1024);
    // Resumes wait 1 ms instead of the production back-off of 1 s, 2 s, 4 s: the pauses are
    // deliberate and would only measure the clock.
    RelayProcess relay(mirror.url() + "/t/bench-user/bench-pass", cuts > 0 ? 1 : 0);
    auto armed = [&] {
        std::vector<long long> points;
        for (int i = 1; i <= cuts; ++i) points.push_back(kFileSize * i / (cuts + 1) + 12345 * i);
        mirror.armCuts(points);
        (void)mirror.takeSentBody();
    };
    const double toMiB = static_cast<double>(kFileSize) / (1024 * 1024);
    std::vector<double> directs, relays, ratios, refetch, relayCpu, directCpu;
    int round = 0;
    for (auto _ : state) {
        double d = 0, r = 0;
        auto timeDirect = [&] {
            armed();
            double cpu0 = corvalet::bench::processCpuMs(::getpid()) / 1000;
            auto t0 = Clock::now();
            download(mirror.port(), kPath, true);
            d = std::chrono::duration<double>(Clock::now() - t0).count();
            directCpu.push_back(corvalet::bench::processCpuMs(::getpid()) / 1000 - cpu0);
        };
        auto timeRelay = [&] {
            armed();
            double cpu0 = relay.cpuSeconds();
            auto t0 = Clock::now();
            download(relay.port(), relay.pathPrefix() + kPath, false);
            r = std::chrono::duration<double>(Clock::now() - t0).count();
            relayCpu.push_back(relay.cpuSeconds() - cpu0);
            refetch.push_back(static_cast<double>(mirror.takeSentBody() - kFileSize));
        };
        if (round++ % 2 == 0) {
            timeDirect();
            timeRelay();
        } else {
            timeRelay();
            timeDirect();
        }
        directs.push_back(toMiB / d);
        relays.push_back(toMiB / r);
        ratios.push_back(100 * d / r);
        state.SetIterationTime(r);
    }
    state.counters["direct_MiBps"] = median(directs);
    state.counters["relay_MiBps"] = median(relays);
    state.counters["relay_pct"] = median(ratios);
    state.counters["relay_cpu_s"] = median(relayCpu);
    state.counters["direct_cpu_s"] = median(directCpu);
    if (cuts > 0) state.counters["refetch_per_cut_KiB"] = median(refetch) / cuts / 1024;
    state.counters["relay_baseline_MiB"] = relay.baselineMiB();
    state.counters["relay_peak_growth_MiB"] = relay.peakGrowthMiB();
    state.counters["load_1min"] = loadAverage();
}
BENCHMARK(BM_RelayAgainstDirect)
    ->ArgsProduct({{0, kCuts}, {0, 100}})
    ->ArgNames({"cuts", "mirror_MiBps"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--relay-child") return relayChild(argv[2], std::stoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
