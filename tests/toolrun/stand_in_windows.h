#pragma once
// What the Windows launch tests share: the stand-in programs built next to the test, and a
// temporary home with Chinese folder names holding a copy of the recording stand-in as codex.exe.

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/path_text.h"
#include "support/temp_dir.h"

namespace corvalet::toolrun {

inline std::filesystem::path besideThisTest(const wchar_t* name) {
    wchar_t self[1024];
    DWORD n = ::GetModuleFileNameW(nullptr, self, 1024);
    return std::filesystem::path(std::wstring(self, n)).parent_path() / name;
}

inline std::filesystem::path recorderProgram() { return besideThisTest(L"toolrun_test_recorder.exe"); }

class StandInHome : public ::testing::Test {
protected:
    void SetUp() override {
        toolDir = tmp.path() / base::pathFromUtf8("工具 目录");
        workDir = tmp.path() / base::pathFromUtf8("项目 工作区");
        std::filesystem::create_directories(toolDir);
        std::filesystem::create_directories(workDir);
        tool = toolDir / L"codex.exe";
        std::filesystem::copy_file(recorderProgram(), tool);
        recordFile = tmp.path() / base::pathFromUtf8("记录.json");
    }

    // The stand-in's record; not an object when it has not written one.
    nlohmann::json record() const {
        std::ifstream in(recordFile, std::ios::binary);
        return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    }

    // The record of a stand-in started without waiting for it, once it has renamed the whole file
    // into place; not an object if that never happens.
    nlohmann::json awaitRecord() const {
        for (int attempt = 0; attempt < 600; ++attempt) {
            nlohmann::json r = record();
            if (r.is_object()) return r;
            ::Sleep(50);
        }
        return nullptr;
    }

    testing::TempDir tmp;
    std::filesystem::path toolDir, workDir, tool, recordFile;
};

}  // namespace corvalet::toolrun
