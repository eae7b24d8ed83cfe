/*
 * Turns a verified manifest entry into a package file on disk, and hands back its path only when
 * the bytes match the expected digest. Download refuses unsuitable entries before it touches disk
 * or network, reuses a matching file, and otherwise tries the candidate addresses one after
 * another. For each of them downloadOne streams the body through PartFile and a running hash,
 * deleting what it wrote when anything goes wrong. The candidates share one part path, so each
 * attempt truncates and starts again from zero. A failed candidate leads on to the next, while a
 * cancelled context or a failed rename ends the run.
 */
#include "selfupdate/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/path_text.h"
#include "selfupdate/digest_text.h"
#include "selfupdate/unicode_text.h"
#include "selfupdate/web_address.h"

namespace corvalet::selfupdate {

namespace {

using namespace std::chrono_literals;

constexpr const char* kNotVerified = "更新信息没有通过签名校验，不下载";
constexpr const char* kDigestMismatch = "安装包校验失败（sha256 不一致），已删除，没有安装";

// Header names carry no letter case, so "content-length" has to match "Content-Length".
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for a negative char, which a byte above 127
        // can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

void removeQuietly(const std::filesystem::path& path) {
    // The error_code overload keeps a failed delete from throwing over the error the caller is
    // about to report.
    std::error_code ec;
    std::filesystem::remove(path, ec);  // nothing is left to do when even the delete fails
}

// The part file, created or truncated with owner-only permission, written as the body arrives.
class PartFile {
public:
    explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartFile() { close(); }

    base::Status open() {
#ifdef _WIN32
        // Without _O_BINARY each newline byte would be written as two bytes, and the file would
        // differ from what was hashed.
        fd_ = ::_wopen(path_.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        // Truncation drops the remains of an earlier attempt. With O_NOFOLLOW a symbolic link
        // under this name makes the open fail instead of redirecting the write.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The mode given to open counts only when the file is created, so a file that already
        // existed gets its permission here.
        if (fd_ >= 0 && ::fchmod(fd_, 0600) != 0) {
            // Saved first, because close() may overwrite errno.
            int err = errno;
            close();
            return base::fail(base::fileError("chmod", path_, std::error_code(err, std::generic_category())));
        }
#endif
        if (fd_ < 0) return base::fail(base::fileError("open", path_, std::error_code(errno, std::generic_category())));
        return {};
    }
    bool isOpen() const { return fd_ >= 0; }

    // Loops because the system may take fewer bytes than offered: if 4 of 10 are accepted, the
    // next round offers the remaining 6. Needs a successful open() first.
    base::Status write(std::string_view bytes) {
        while (!bytes.empty()) {
#ifdef _WIN32
            // The count is an unsigned int and the result an int, so a piece is handed over in
            // steps of at most 1 MiB.
            int n = ::_write(fd_, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 20)));
#else
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
#endif
            if (n < 0)
                return base::fail(base::fileError("write", path_, std::error_code(errno, std::generic_category())));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Reports the close result, since some write errors only show up then. Calling it again, or
    // before open(), succeeds and does nothing.
    base::Status closeChecked() {
        if (fd_ < 0) return {};
#ifdef _WIN32
        int rc = ::_close(fd_);
#else
        int rc = ::close(fd_);
#endif
        // Cleared even when the close failed, so the destructor cannot close the same number again
        // after it was given to another file.
        fd_ = -1;
        if (rc != 0)
            return base::fail(base::fileError("close", path_, std::error_code(errno, std::generic_category())));
        return {};
    }

private:
    void close() { (void)closeChecked(); }  // only on paths that already fail
    std::filesystem::path path_;
    int fd_ = -1;
};

// The declared Content-Length, when there is a valid one.
std::optional<std::uint64_t> declaredLength(const platform::HttpHeaders& headers) {
    // The first header of that name decides; later ones are not looked at.
    for (const auto& [name, value] : headers) {
        if (!equalFold(name, "Content-Length")) continue;
        std::uint64_t n = 0;
        if (value.empty()) return std::nullopt;
        for (char c : value) {
            // A sign, a space or a list such as "12, 12" makes the value invalid, which counts as
            // no declared length. The running count in downloadOne still applies the limit then.
            if (c < '0' || c > '9') return std::nullopt;
            // Stops before the multiplication could wrap round. A number that long becomes the
            // largest value, so it is refused as too large and not mistaken for a small one.
            if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    }
    return std::nullopt;
}

// One candidate into the part file. The file is made only once a 200 answer with an acceptable
// length begins; the body goes to the file and the digest at once and is never held whole.
base::Status downloadOne(const base::Context& ctx, platform::HttpClient& client, const std::string& url,
                         const std::filesystem::path& part, const std::string& digest, std::uint64_t maxBytes) {
    PartFile file(part);
    base::Sha256 hash;
    std::uint64_t received = 0;
    // Records why the receiver ended the transfer. stopError is filled for OpenFailed and
    // WriteFailed only, and only those branches below read it.
    enum class Stop { None, TooLarge, OpenFailed, WriteFailed } stop = Stop::None;
    std::optional<base::Error> stopError;
    int finalStatus = 0;

    platform::HttpRequest request{.method = "GET", .url = url};
    // The limit is ours; the client's own cap must not cut first.
    request.maxBodyBytes = static_cast<std::size_t>(maxBytes + 1);
    request.bodyReceiver = [&](int status, const platform::HttpHeaders& headers, std::string_view piece) {
        finalStatus = status;
        if (status != 200) return true;  // a redirect's or an error's body: not the file
        // True only until the first piece of a 200 answer has opened the file, so the length check
        // and the open happen once.
        if (!file.isOpen()) {
            if (auto length = declaredLength(headers); length && *length > maxBytes) {
                stop = Stop::TooLarge;
                return false;
            }
            if (auto opened = file.open(); !opened) {
                stop = Stop::OpenFailed;
                stopError = opened.error();
                return false;
            }
        }
        // Counted before writing, so the file never grows past the limit. With a limit of 10 and
        // pieces of 6 and 5 bytes, the 6 are written, the sum 11 stops the transfer, and the 5 are
        // not. Exactly 10 would pass.
        received += piece.size();
        if (received > maxBytes) {
            stop = Stop::TooLarge;
            return false;
        }
        hash.update(piece);
        if (auto written = file.write(piece); !written) {
            stop = Stop::WriteFailed;
            stopError = written.error();
            return false;
        }
        return true;
    };

    auto response = client.send(ctx, request);
    bool started = file.isOpen();
    auto failAfterStart = [&](base::Error error) -> base::Status {
        (void)file.closeChecked();  // the file is deleted next
        removeQuietly(part);
        return base::fail(std::move(error));
    };
    // The receiver's own reason is examined before the response, so the user sees it and not the
    // client's general error about a stopped transfer.
    if (stop == Stop::TooLarge) return failAfterStart(base::Error(kTooLarge));
    if (stop == Stop::OpenFailed) return failAfterStart(*stopError);
    if (stop == Stop::WriteFailed) return failAfterStart(base::errorf("下载中断：%w", {*stopError}));
    if (!response) {
        if (response.error().kind == platform::HttpFailure::Kind::BodyTooLarge)
            return failAfterStart(base::Error(kTooLarge));
        // Once the file was begun the message says the download was interrupted; otherwise it says
        // that it failed, and there is nothing to delete.
        if (started) return failAfterStart(base::errorf("下载中断：%w", {response.error().error()}));
        return base::fail(base::errorf("下载失败：%w", {response.error().error()}));
    }
    if (response->status != 200) return failAfterStart(base::errorf("下载失败：HTTP %d", {response->status}));
    (void)finalStatus;
    // With no body piece the receiver never ran its length check, so the final headers are checked
    // here.
    if (auto length = declaredLength(response->headers); !started && length && *length > maxBytes)
        return failAfterStart(base::Error(kTooLarge));
    if (!started) {
        // An empty body: the file exists all the same, and its digest decides below.
        CV_TRY_STATUS(file.open());
    }
    // Closed before the digest decides: a late write error must count as a failure, and Windows
    // would not let Download rename a file that is still open.
    if (auto closed = file.closeChecked(); !closed) return failAfterStart(closed.error());
    // The hash was fed the same pieces as the file, so the file need not be read again.
    if (!sameDigest(finishHex(hash), digest)) {
        removeQuietly(part);
        return base::fail(kDigestMismatch);
    }
    return {};
}

std::string trimBase(std::string base) {
    base = trimSpace(base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

std::string setupFileName(const std::string& version, Package package) {
    if (package == Package::LinuxDeb) return "Corvalet-" + version + ".deb";
    return "Corvalet-Setup-" + version + ".exe";
}

std::string hostOf(const std::string& url) {
    auto address = parseWebAddress(url);
    return address ? address->host : std::string();
}

// Only the host is taken from a base; its own path is dropped. For a manifest path /files/app.exe,
// a usable base on host h yields h/client/app.exe. An address ending in a slash names no file, so
// it stays the only candidate.
std::vector<std::string> downloadCandidates(const std::string& manifestURL, const std::vector<std::string>& bases) {
    std::vector<std::string> out{manifestURL};
    if (manifestURL.ends_with("/")) return out;
    auto address = parseWebAddress(manifestURL);
    std::string name = manifestURL.substr(manifestURL.rfind('/') + 1);
    if (address) name = address->path.substr(address->path.rfind('/') + 1);
    if (name.empty()) return out;
    for (const auto& base : bases) {
        auto b = parseWebAddress(trimBase(base));
        if (!b || !isPlainHttps(*b)) continue;
        std::string candidate = "https://" + b->host + "/client/" + name;
        // A base on the manifest's own host can yield the address already listed, and trying it
        // twice would gain nothing.
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
    }
    return out;
}

base::Result<std::filesystem::path> Download(const base::Context& ctx, const Latest& latest,
                                             const std::filesystem::path& folder, const std::vector<std::string>& bases,
                                             const DownloadOptions& options) {
    if (!latest.Verified()) return base::fail(kNotVerified);
    // A manifest read for the other system (a Windows setup program offered to the Linux client)
    // names a file this client cannot install: nothing is fetched.
    const std::string_view suffix = packageSuffix(options.package);
    auto address = parseWebAddress(latest.URL);
    std::string path = address ? address->path : std::string();
    std::ranges::transform(path, path.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An address that does not parse leaves the path empty and is refused here too.
    if (!path.ends_with(suffix)) return base::fail(base::errorf("下载地址不是 %s 安装包", {suffix}));
    std::shared_ptr<platform::HttpClient> client = options.client;
    if (!client)
        client =
            platform::makeHttpClient({.timeout = 900s, .maxBodyBytes = static_cast<std::size_t>(options.maxBytes + 1)});

    CV_TRY_STATUS(base::makePrivateDirs(folder));
    const std::filesystem::path target = folder / setupFileName(latest.Version, options.package);
    // An error, such as a missing file, counts as no match and leads on to the download.
    if (auto same = FileMatches(target, latest.SHA256); same && *same) return target;

    // Placed beside the target, so the rename stays within one folder and the final name never
    // shows a half-written file.
    std::filesystem::path part = target;
    part += ".part";
    std::vector<std::string> failures;
    for (const auto& candidate : downloadCandidates(latest.URL, bases)) {
        if (ctx.done()) return base::fail(ctx.deadlineExceeded() ? "context deadline exceeded" : "context canceled");
        auto got = downloadOne(ctx, *client, candidate, part, latest.SHA256, options.maxBytes);
        if (got) {
            std::error_code ec;
            std::filesystem::rename(part, target, ec);
            // Returns at once, since another host would not cure a problem in the local folder.
            if (ec) {
                removeQuietly(part);
                return base::fail(base::fileError("rename", part, ec));
            }
            return target;
        }
        std::string host = hostOf(candidate);
        failures.push_back((host.empty() ? candidate : host) + "：" + got.error().text());
    }
    // With a single candidate the host adds nothing, so "h：下载失败：HTTP 404" is shortened to
    // "下载失败：HTTP 404". With several, each reason keeps its host.
    if (failures.size() == 1) {
        std::string prefix = hostOf(latest.URL) + "：";
        std::string text = failures.front();
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
        return base::fail(text);
    }
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "；") + f;
    return base::fail("各条线路都没能下载安装包（" + joined + "）");
}

base::Result<bool> FileMatches(const std::filesystem::path& path, const std::string& digest) {
    // Streams need not set errno, so it is cleared to keep an old value out of the message; if it
    // stays zero, the file is reported as missing.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno != 0 ? errno : ENOENT;
        return base::fail(base::fileError("open", path, std::error_code(err, std::generic_category())));
    }
    base::Sha256 hash;
    std::string buffer(1 << 16, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the failure state, yet its bytes count. A
        // file of 100000 bytes gives 65536, then 34464, and then the loop ends.
        if (in.gcount() > 0) hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Only a real read error sets bad(); reaching the end does not.
    if (in.bad()) return base::fail(base::fileError("read", path, std::make_error_code(std::errc::io_error)));
    return sameDigest(finishHex(hash), digest);
}

}  // namespace corvalet::selfupdate
