// corvalet-sim: the stand-in for the service on loopback, for tests and local runs.
//
//   corvalet-sim [--plain] [--ca-out PATH] [--token-lifetime SECONDS] [--ports P1,P2,P3,PC]
//                [--update-key FILE]
//
// Serves the three lines (HTTPS with a CA made for this run, or HTTP with --plain) and a control
// API over plain HTTP, all on 127.0.0.1. The first line on standard output is one JSON object:
// {"lines":[...],"ca_file":"...","control":"http://127.0.0.1:PC","demo":{...}}. SIGINT or SIGTERM
// stops it.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "config/build_config.h"
#include "mirror_api.h"
#include "mirror_proxy.h"
#include "sim_router.h"
#include "support/http_test_server.h"
#include "support/test_pki.h"
#include "toolinstall/native.h"
#include "toolinstall/url.h"

namespace {

using namespace corvalet;
using nlohmann::json;

constexpr const char* kDemoEmail = "demo@corvalet.test";
constexpr const char* kDemoPassword = "demo-password";

struct Args {
    bool plain = false;
    std::string caOut;
    long tokenLifetime = 3600;
    std::vector<std::uint16_t> ports;  // three lines and the control port; empty: free ports
    std::string updateKeyFile;         // base64 Ed25519 secret for the manifests; empty: a new one
};

[[noreturn]] void usage(int code) {
    std::fprintf(code ? stderr : stdout,
                 "usage: corvalet-sim [--plain] [--ca-out PATH] [--token-lifetime SECONDS] [--ports P1,P2,P3,PC]\n"
                 "                    [--update-key FILE]\n");
    std::exit(code);
}

Args parseArgs(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        if (a == "--plain") {
            args.plain = true;
        } else if (a == "--ca-out") {
            args.caOut = value();
        } else if (a == "--token-lifetime") {
            args.tokenLifetime = std::strtol(value().c_str(), nullptr, 10);
            if (args.tokenLifetime <= 0) usage(2);
        } else if (a == "--ports") {
            std::string list = value();
            size_t start = 0;
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                args.ports.push_back(
                    static_cast<std::uint16_t>(std::strtoul(list.substr(start, comma - start).c_str(), nullptr, 10)));
                start = comma + 1;
            }
            if (args.ports.size() != 4) usage(2);
        } else if (a == "--update-key") {
            args.updateKeyFile = value();
        } else if (a == "--help" || a == "-h") {
            usage(0);
        } else {
            usage(2);
        }
    }
    return args;
}

void seedDemo(sim::SimState& state) {
    std::lock_guard lock(state.mu);
    json fields = {{"email", kDemoEmail},
                   {"password", kDemoPassword},
                   {"name", "演示用户"},
                   {"balance", 88.5},
                   {"today_cost", 3.2},
                   {"today_count", 12},
                   {"week_cost", 30.0},
                   {"week_count", 96},
                   {"month_cost", 120.5},
                   {"month_count", 410},
                   {"total_cost", 512.75},
                   {"total_count", 2048},
                   {"total_tokens", 98765432},
                   {"keys", json::array({{{"name", "默认密钥"}, {"active", true}},
                                         {{"name", "工作密钥"}, {"active", true}},
                                         {{"name", "旧密钥"}, {"active", false}}})}};
    sim::SimAccount& demo = state.addAccountLocked(fields);
    demo.notifications.push_back(
        {state.nextNotificationID++, "balance", "余额提醒", "您的余额已不足 100 元。", sim::nowRfc3339(), false});
    state.announcements.push_back(
        {state.nextAnnouncementID++, "欢迎使用 Corvalet", "这是一条**示例公告**。", "normal", sim::nowRfc3339()});
}

// The host names of the vendors' official scripts and release bases, which the vendors' stand-in
// answers for (in its certificate, and as tunnel targets of the proxy).
std::vector<std::string> vendorHosts() {
    std::vector<std::string> hosts;
    toolinstall::Native builtin;
    for (const char* tool : {"claude-code", "codex"}) {
        for (const auto& url : {builtin.sources(tool).at(0), toolinstall::relayToolFor(tool)->officialBase}) {
            std::string host = toolinstall::toLower(toolinstall::parseURL(url)->host);
            if (std::ranges::find(hosts, host) == hosts.end()) hosts.push_back(host);
        }
    }
    return hosts;
}

// The manifests' signing key: the one in the file (base64 of the 32-byte secret), for a client
// built with its public half, or else one made for this run.
std::optional<std::string> updateSigningKey(const std::string& file) {
    if (file.empty()) return base::randomBytes(32);
    std::ifstream in(file, std::ios::binary);
    std::string text;
    in >> text;
    auto key = base::base64Decode(text);
    if (!in || !key || key->size() != 32) return std::nullopt;
    return *key;
}

}  // namespace

int main(int argc, char** argv) {
    Args args = parseArgs(argc, argv);

    // The servers' threads inherit this mask, so the signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    sim::SimState state(sim::SimOptions{std::chrono::seconds(args.tokenLifetime), config::kKeyPrefix});
    seedDemo(state);

    auto lineRouter = std::make_shared<sim::Router>();
    sim::addAccountEndpoints(*lineRouter);
    sim::addModelEndpoints(*lineRouter);
    sim::addUpdateEndpoints(*lineRouter);
    auto controlRouter = std::make_shared<sim::Router>();
    sim::addControlEndpoints(*controlRouter);
    sim::addUpdateControlEndpoints(*controlRouter);
    sim::addMirrorControlEndpoints(*controlRouter);
    // Clients get the signing key's public half.
    auto signingKey = updateSigningKey(args.updateKeyFile);
    if (!signingKey) {
        std::fprintf(stderr, "corvalet-sim: %s holds no base64 Ed25519 secret of 32 bytes\n",
                     args.updateKeyFile.c_str());
        return 2;
    }
    state.update.signingKey = *signingKey;
    const std::string updatePublicKey = base::base64Encode(base::ed25519PublicKey(state.update.signingKey).value());

    std::string caFile;
    std::filesystem::path ownTempDir;
    std::vector<std::unique_ptr<testing::HttpTestServer>> lines;
    std::unique_ptr<testing::HttpTestServer> control;
    std::unique_ptr<testing::HttpTestServer> mirror, vendor;
    std::unique_ptr<sim::MirrorProxy> proxy;
    try {
        std::optional<testing::TlsIdentity> identity;
        std::optional<testing::TestPki> pki;
        if (!args.plain) {
            pki.emplace("Corvalet Sim CA");
            identity = pki->issueServer();
            if (args.caOut.empty()) {
                char tmpl[] = "/tmp/corvalet-sim-XXXXXX";
                if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
                ownTempDir = tmpl;
                caFile = (ownTempDir / "ca.pem").string();
            } else {
                caFile = std::filesystem::absolute(args.caOut).string();
            }
            std::ofstream out(caFile, std::ios::binary | std::ios::trunc);
            out << pki->caPem();
            out.close();
            if (!out) throw std::runtime_error("cannot write " + caFile);
        }
        for (int i = 0; i < 3; ++i) {
            testing::HttpTestServer::Options options{.tls = identity,
                                                     .port = args.ports.empty() ? std::uint16_t{0} : args.ports[i]};
            lines.push_back(std::make_unique<testing::HttpTestServer>(
                [&state, lineRouter, i](const testing::TestRequest& r) {
                    return lineRouter->dispatch(state, i, r, true);
                },
                options));
        }
        // The mirror and the proxy answer for the service's mirror host as well, the vendors'
        // stand-in for the vendors' hosts, so that a client that reaches them under those names
        // (through the proxy, or a test's own name mapping) still checks the certificate.
        const std::string mirrorHost = toolinstall::parseURL(toolinstall::kBuiltinMirrorBase)->host;
        const std::vector<std::string> vendors = vendorHosts();
        auto identityFor = [&](const std::vector<std::string>& names) -> std::optional<testing::TlsIdentity> {
            if (args.plain) return std::nullopt;
            return pki->issueServer("127.0.0.1", names);
        };
        mirror = std::make_unique<testing::HttpTestServer>(
            [&state](const testing::TestRequest& r) { return sim::serveMirror(state, r); },
            testing::HttpTestServer::Options{.tls = identityFor({mirrorHost})});
        vendor = std::make_unique<testing::HttpTestServer>(
            [&state](const testing::TestRequest& r) { return sim::serveVendor(state, r); },
            testing::HttpTestServer::Options{.tls = identityFor(vendors)});
        const std::uint16_t vendorPort = vendor->port();
        proxy = std::make_unique<sim::MirrorProxy>(
            state, identityFor({mirrorHost}),
            [vendors, vendorPort](const std::string& host, std::uint16_t port) -> std::optional<std::uint16_t> {
                if (host == "127.0.0.1" || host == "localhost") return port;
                if (std::ranges::find(vendors, host) != vendors.end()) return vendorPort;
                return std::nullopt;
            });
        control = std::make_unique<testing::HttpTestServer>(
            [&state, controlRouter](const testing::TestRequest& r) {
                return controlRouter->dispatch(state, -1, r, false);
            },
            testing::HttpTestServer::Options{.port = args.ports.empty() ? std::uint16_t{0} : args.ports[3]});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvalet-sim: %s\n", e.what());
        return 1;
    }

    {
        std::lock_guard lock(state.mu);
        for (const auto& l : lines) state.lineURLs.push_back(l->url());
        state.mirror.mirrorURL = mirror->url();
        state.mirror.vendorURL = vendor->url();
        state.mirror.proxyURL = proxy->url();
        sim::seedMirrorFiles(state.mirror, CORVALET_SIM_TOOL_PROGRAM);
    }
    json first = {
        {"lines", state.lineURLs},          {"ca_file", caFile},
        {"control", control->url()},        {"demo", {{"email", kDemoEmail}, {"password", kDemoPassword}, {"id", 42}}},
        {"update_pubkey", updatePublicKey}, {"mirror", mirror->url()},
        {"vendors", vendor->url()},         {"mirror_proxy", proxy->url()}};
    std::cout << first.dump() << std::endl;

    int sig = 0;
    sigwait(&stopSignals, &sig);

    control->stop();
    proxy->stop();
    mirror->stop();
    vendor->stop();
    for (auto& l : lines) l->stop();
    if (!ownTempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(ownTempDir, ec);
    }
    return 0;
}
