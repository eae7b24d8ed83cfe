#include "base/atomic_file.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/crypto.h"
#include "base/path_text.h"

namespace corvalet::base {
namespace fs = std::filesystem;

Error fileError(std::string_view op, const fs::path& path, const std::error_code& ec) {
    return errorf("%s %s: %s", {op, pathToUtf8(path), ec.message()});
}

Status makePrivateDirs(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        CV_TRY_STATUS(makePrivateDirs(parent));
    }
    if (!fs::create_directory(dir, ec) && ec) {
        if (fs::is_directory(dir)) return {};
        return fail(fileError("mkdir", dir, ec));
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return {};
}

Result<std::optional<std::string>> readFileIfExists(const fs::path& path) {
#ifdef _WIN32
    // The narrow fopen reads its name in the ANSI code page and misses C:\Users\张三\...
    std::FILE* f = ::_wfopen(path.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (!f) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(fileError("open", path, std::error_code(errno, std::generic_category())));
    }
    // Unbuffered: fread then reads straight into buf, without stdio's own buffer and the fstat
    // that sizes it. A short fread means the end (or an error): it already retried to the end.
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::string data;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        data.append(buf, n);
        if (n < sizeof buf) break;
    }
    bool bad = std::ferror(f);
    int err = errno;
    std::fclose(f);
    if (bad) return fail(fileError("read", path, std::error_code(err, std::generic_category())));
    return std::optional<std::string>(std::move(data));
}

Status syncFolder(const fs::path& dir) {
#ifdef _WIN32
    (void)dir;
    return {};
#else
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(fileError("sync", dir, std::error_code(errno, std::generic_category())));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // A file system that cannot flush a folder (some network and FUSE ones) has no journal to
    // order either: the file's own flush is all there is.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) {
        return fail(fileError("sync", dir, std::error_code(err, std::generic_category())));
    }
    return {};
#endif
}

namespace {

// Owns a temporary file until it is renamed into place: closes and removes it otherwise.
struct TempFile {
    fs::path path;
    int fd = -1;
    TempFile() = default;
    TempFile(TempFile&& other) noexcept : path(std::exchange(other.path, {})), fd(std::exchange(other.fd, -1)) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

Result<TempFile> createTemp(const fs::path& dir, const std::string& prefix) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        TempFile t;
        t.path = dir / (prefix + hexEncode(nonceBytes(8)));
#ifdef _WIN32
        t.fd = ::_wopen(t.path.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, 0600);
#else
        t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
        if (t.fd >= 0) return t;
        int err = errno;
        t.path.clear();
        if (err != EEXIST)
            return fail(fileError("create", dir / prefix, std::error_code(err, std::generic_category())));
    }
    return fail(errorf("create %s: too many attempts", {pathToUtf8(dir / prefix)}));
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (options.createParents) CV_TRY_STATUS(makePrivateDirs(dir));
    TempFile temp = CV_TRY(createTemp(dir, options.tempPrefix));

    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(temp.fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fileError("write", temp.path, std::error_code(errno, std::generic_category())));
        }
        written += static_cast<std::size_t>(n);
    }
    if (options.sync) {
#ifdef _WIN32
        int rc = ::_commit(temp.fd);
#else
        int rc = ::fsync(temp.fd);
#endif
        if (rc != 0) return fail(fileError("sync", temp.path, std::error_code(errno, std::generic_category())));
    }
#ifndef _WIN32
    // On the open file: no second lookup of its path.
    if (::fchmod(temp.fd, static_cast<mode_t>(options.mode & fs::perms::mask)) != 0)
        return fail(fileError("chmod", temp.path, std::error_code(errno, std::generic_category())));
#endif
    int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) return fail(fileError("close", temp.path, std::error_code(errno, std::generic_category())));

    std::error_code ec;
#ifdef _WIN32
    if (!::MoveFileExW(temp.path.wstring().c_str(), path.wstring().c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(
            fileError("rename", path, std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
    }
#else
    fs::rename(temp.path, path, ec);
    if (ec) return fail(fileError("rename", path, ec));
#endif
    temp.path.clear();
    // Until the folder is flushed the rename may be lost in a power cut although the data is on
    // the disk; two files written one after the other (a tool file and takeover.json) could then
    // come back as a mix of old and new.
    if (options.sync) return options.flushFolder ? options.flushFolder(dir) : syncFolder(dir);
    return {};
}

}  // namespace corvalet::base
