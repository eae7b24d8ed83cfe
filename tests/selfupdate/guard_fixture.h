#pragma once
// A downloaded setup program in a Chinese folder, with its digest, for the guard tests of both
// systems; and the wait for the setup stand-in's record.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/path_text.h"
#include "selfupdate/records.h"
#include "support/temp_dir.h"

namespace corvalet::selfupdate {

class GuardFixture : public ::testing::Test {
protected:
    testing::TempDir tmp;
    std::filesystem::path setup = tmp / "更新" / "Corvalet-Setup-1.2.3.exe";
    std::string bytes = "the signed setup program";
    std::string digest = base::sha256Hex(bytes);

    void SetUp() override { testing::writeFile(setup, bytes); }
    std::optional<Pending> pending() const { return Pending{"1.2.3", base::pathToUtf8(setup), digest}; }

    // The setup stand-in's record once it has written it; none after ten seconds.
    static std::optional<nlohmann::json> recordOf(const std::filesystem::path& record) {
        for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!std::filesystem::exists(record)) return std::nullopt;
        return nlohmann::json::parse(testing::readFile(record));
    }
};

}  // namespace corvalet::selfupdate
