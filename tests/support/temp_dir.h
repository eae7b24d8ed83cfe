#pragma once
// A fresh folder under the system temporary folder, removed with everything in it at the end.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvalet::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

private:
    std::filesystem::path path_;
};

// Whole-file helpers for tests; they fail the test through exceptions on I/O errors.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvalet::testing
