#pragma once
// A fixture that runs the real corvalet-sim once per test suite and gives each test a fresh
// account, a fresh data folder and a private home (so the protection key is the test's own).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "account/client.h"
#include "account/service.h"
#include "account/store.h"
#include "base/crypto.h"
#include "env_guard.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace corvalet::account {

class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new testing::SimProcess(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        env.set("HOME", (tmp / "home").string());
        env.set("XDG_DATA_HOME", (tmp / "home" / ".local" / "share").string());
        sim().control("DELETE", "/faults");
        sim().control("POST", "/counters/reset");
    }
    void TearDown() override { sim().control("DELETE", "/faults"); }

    static testing::SimProcess& sim() { return *sim_; }

    std::filesystem::path dataDir() const { return tmp / "home" / ".config" / "Corvalet"; }

    // A new account on the sim; the answer carries its id, password and keys with full values.
    nlohmann::json addAccount(nlohmann::json fields = nlohmann::json::object()) {
        if (!fields.contains("email"))
            fields["email"] = "user-" + base::hexEncode(base::randomBytes(5)) + "@corvalet.test";
        if (!fields.contains("password")) fields["password"] = "pw-" + base::hexEncode(base::randomBytes(6));
        return sim().control("POST", "/accounts", fields);
    }

    void fault(nlohmann::json fields) { sim().control("POST", "/faults", fields); }

    // How often the endpoint was asked on all three lines together.
    int total(const std::string& endpoint) const {
        int n = 0;
        for (int line = 0; line < 3; ++line) n += sim().count(line, endpoint);
        return n;
    }

    std::shared_ptr<Client> client(ClientOptions options = {}) {
        options.extraCAFiles.push_back(sim().caFile());
        return NewClient(sim().lines(), defaultUserAgent(), std::move(options));
    }

    std::shared_ptr<Service> service(ClientOptions options = {}) {
        return NewService(client(std::move(options)), NewFileStore(dataDir()), "test-host");
    }

    static base::Context ctx() {
        return base::Context::withTimeout(base::Context::background(), std::chrono::seconds(30));
    }

    testing::TempDir tmp;
    testing::EnvGuard env;

private:
    static inline testing::SimProcess* sim_ = nullptr;
};

}  // namespace corvalet::account
