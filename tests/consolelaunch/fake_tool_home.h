#pragma once
// The common ground of the launch tests: one corvalet-sim per suite, a private home, and the fake
// tool installed there as both "claude" and "codex" in ~/.local/bin.

#include <gtest/gtest.h>

#include "integration/blackbox_sandbox.h"

namespace corvalet::testing {

class FakeToolHome : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new SimProcess(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        for (const char* name : {"claude", "codex"}) {
            std::filesystem::path bin = box.home() / ".local" / "bin" / name;
            std::filesystem::create_directories(bin.parent_path());
            std::filesystem::copy_file(CORVALET_FAKE_TOOL, bin);
        }
    }

    // Where the fake tool writes what it was given.
    std::filesystem::path record() const { return box.root() / "tool-record.json"; }

    static inline SimProcess* sim_ = nullptr;
    Sandbox box;
};

}  // namespace corvalet::testing
