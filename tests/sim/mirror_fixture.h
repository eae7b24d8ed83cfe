#pragma once
// corvalet-sim with the demo account signed in, for the tests of its download mirror, the
// vendors' stand-in and the ticket's proxy: tickets as the client receives them, and the mirror's
// files, faults and request log through the control API.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "toolinstall/mirror.h"
#include "toolinstall/ticket.h"

namespace corvalet::test {

using nlohmann::json;
using namespace std::chrono_literals;

class MirrorFixture : public ::testing::Test {
protected:
    MirrorFixture() {
        client_ = platform::makeHttpClient({.timeout = 20s,
                                            .maxBodyBytes = 16u * 1024 * 1024,
                                            .extraCAFiles = {sim_.caFile()},
                                            .proxyFromEnvironment = false});
        auto signedIn = post(sim_.lines()[0] + "/api/client/login",
                             {{"email", sim_.demoEmail()}, {"password", sim_.demoPassword()}});
        accessToken_ = json::parse(signedIn.body)["access_token"];
    }

    std::string mirror() const { return sim_.firstLine()["mirror"]; }
    std::string vendors() const { return sim_.firstLine()["vendors"]; }
    std::string proxy() const { return sim_.firstLine()["mirror_proxy"]; }

    platform::HttpResponse send(platform::HttpRequest request) {
        auto r = client_->send(base::Context::background(), request);
        if (!r) ADD_FAILURE() << request.url << ": " << r.error().message;
        return r ? *r : platform::HttpResponse{};
    }

    platform::HttpResponse post(const std::string& url, const json& body) {
        platform::HttpRequest request{
            .method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
        if (!accessToken_.empty()) request.headers.emplace_back("Authorization", "Bearer " + accessToken_);
        return send(request);
    }

    // A ticket from the site, read the way the client reads the answer.
    toolinstall::ProxyTicket ticket(const std::string& tool) {
        auto r = post(sim_.lines()[0] + "/api/client/tool-install-ticket", {{"tool", tool}});
        EXPECT_EQ(r.status, 200) << r.body;
        json a = json::parse(r.body);
        return toolinstall::ticketFromAnswer(a["proxy_url"], a["username"], a["password"], a["expires_at"],
                                             a["expires_in"], std::chrono::system_clock::now());
    }

    // The mirror address of a file for a ticket, built by the client's own code.
    std::string mirrorURL(const toolinstall::ProxyTicket& t, const std::string& file) const {
        return toolinstall::mirrorUpstream(mirror(), t) + file;
    }

    json fileInfo(const std::string& path) const { return sim_.control("GET", "/mirror/files").at(path); }
    json requests() const { return sim_.control("GET", "/mirror/requests")["requests"]; }
    void fault(json body) const { sim_.control("POST", "/mirror/faults", body); }

    testing::SimProcess sim_;
    std::shared_ptr<platform::HttpClient> client_;
    std::string accessToken_;
};

inline const std::string kClaudeExe = "/claude-code-releases/2.0.14/win32-x64/claude.exe";

}  // namespace corvalet::test
