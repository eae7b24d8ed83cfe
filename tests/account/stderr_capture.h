#pragma once
// Sends the process's standard error to a file while it lives, and hands the text back.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/temp_dir.h"

namespace corvalet::testing {

class StderrCapture {
public:
    explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        std::cerr.flush();
        saved_ = ::dup(2);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { stop(); }

    // Puts standard error back and returns what was written meanwhile.
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            std::cerr.flush();
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
            text_ = readFile(file_);
        }
        return text_;
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
    std::string text_;
};

}  // namespace corvalet::testing
