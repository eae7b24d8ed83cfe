/*
 * Creates a randomly named folder for a test and deletes it on destruction, with whole-file read
 * and write helpers that throw on failure.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <stdexcept>

#include "base/crypto.h"

namespace corvalet::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // Six random bytes give 12 hex digits, so tests running in parallel get different folders.
    path_ = fs::temp_directory_path() / ("corvalet-test-" + base::hexEncode(base::randomBytes(6)));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away its own access to the folder, which would block the removal.
    // Error codes keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace corvalet::testing
