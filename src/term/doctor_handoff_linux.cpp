/*
 * Replaces the running process with the corvalet-doctor found beside its own executable, returning
 * only when that fails.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "term/doctor_handoff.h"

namespace corvalet::term {

int runDoctor(const std::vector<std::string>& args) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::cerr << "无法确定 corvalet 所在的目录：" << ec.message() << "\n";
        return 2;
    }
    auto doctor = self.parent_path() / "corvalet-doctor";
    std::vector<std::string> owned{"corvalet doctor"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into owned, which must not change from here on; execv needs the closing
    // null pointer.
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Text still buffered in this process would be lost once execv replaces it.
    std::cout.flush();
    ::execv(doctor.c_str(), argv.data());
    std::cerr << "无法启动诊断程序 " << doctor.string() << "：" << std::strerror(errno) << "\n";
    return 2;
}

}  // namespace corvalet::term
