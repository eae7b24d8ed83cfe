/*
 * Cleans an installer's raw output and keeps it in two bounded places: a file that stops growing
 * at its limit and a tail that slides forward. Write and note clean their text first, then share
 * appendLocked for storing it; Write alone goes on to choose a progress line. One mutex covers the
 * file, the tail, the throttle and the callback.
 */
#include "toolinstall/install_log.h"

#include <memory>
#include <system_error>

#include "base/atomic_file.h"
#include "base/path_text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace corvalet::toolinstall {

namespace {

constexpr std::size_t kLineChars = 400;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first n characters of UTF-8 text, or all of it; whether it was cut.
std::pair<std::string, bool> firstChars(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte 10xxxxxx continues a character and is not counted, so the cut falls where a
        // character starts: with n = 1, "éa" (3 bytes) is cut after byte 2.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == n) return {std::string(text.substr(0, i)), true};
        ++chars;
    }
    return {std::string(text), false};
}

}  // namespace

// The result is a view into the caller's text and must not outlive it.
std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string cleanOutput(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
            // ESC [ parameter bytes (0x30-0x3F) intermediate bytes (0x20-0x2F) final byte (0x40-0x7E)
            std::size_t j = i + 2;
            while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
            while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
            // A sequence without a valid final byte is not skipped whole: the check below drops
            // the ESC and the rest stays as text.
            if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) {
                i = j + 1;
                continue;
            }
        }
        // c is unsigned, so the bytes of multi-byte UTF-8 characters (0x80 and up) are not taken
        // for control characters.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

base::Result<std::unique_ptr<InstallLog>> InstallLog::create(const std::filesystem::path& path) {
#ifdef _WIN32
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return base::fail(base::fileError("create", path, std::make_error_code(std::errc::file_exists)));
    std::FILE* f = ::_wfopen(path.c_str(), L"wb");
    if (!f) return base::fail(base::fileError("create", path, std::error_code(errno, std::generic_category())));
#else
    // O_EXCL makes the open fail when the path exists, so an earlier log is not overwritten;
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(base::fileError("create", path, std::error_code(errno, std::generic_category())));
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        return base::fail(base::fileError("create", path, std::error_code(errno, std::generic_category())));
    }
#endif
    return std::unique_ptr<InstallLog>(new InstallLog(f));
}

InstallLog::~InstallLog() { Close(); }

void InstallLog::Close() {
    std::lock_guard lock(mu_);
    if (file_) std::fclose(file_);
    // The null makes a second Close, such as the destructor's, do nothing; later writes still
    // reach the tail.
    file_ = nullptr;
}

void InstallLog::setEmit(std::function<void(const std::string&)> emit) {
    std::lock_guard lock(mu_);
    emit_ = std::move(emit);
}

// The caller must hold mu_.
void InstallLog::appendLocked(std::string_view cleaned) {
    tail_.append(cleaned);
    // The oldest bytes go: 4000 kept plus 200 new is 4200, so 104 are erased from the front.
    if (tail_.size() > kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
    if (file_ && written_ < kFileLimit) {
        // The last piece is cut to the room left: after 131000 bytes, a piece of 200 adds its
        // first 72.
        std::size_t n = std::min(cleaned.size(), kFileLimit - written_);
        written_ += n;
        (void)std::fwrite(cleaned.data(), 1, n, file_);  // a full disk must not stop the installer
        (void)std::fflush(file_);
    }
}

void InstallLog::Write(std::string_view bytes) {
    std::string cleaned = cleanOutput(bytes);
    std::function<void(const std::string&)> emit;
    std::string line;
    {
        std::lock_guard lock(mu_);
        appendLocked(cleaned);
        std::string_view trimmed = trimSpace(cleaned);
        auto t = now();
        // Text that comes within 250 ms of the last shown line is stored but not shown later.
        // emittedOnce_ lets the first line through whatever the clock reads.
        if (trimmed.empty() || (emittedOnce_ && t - last_ < std::chrono::milliseconds(250))) return;
        // A carriage return also starts a new line here, so a redrawn counter "10%\r20%" shows
        // "20%".
        auto nl = trimmed.find_last_of("\r\n");
        std::string_view lastLine = trimSpace(nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1));
        auto [cut, wasCut] = firstChars(lastLine, kLineChars);
        line = wasCut ? cut + "…" : cut;
        last_ = t;
        emittedOnce_ = true;
        emit = emit_;
    }
    // Called on a copy after the lock is released, so the callback may itself use this log without
    // deadlock.
    if (emit && !line.empty()) emit(line);
}

void InstallLog::note(std::string_view text) {
    std::string cleaned = cleanOutput(text) + "\n";
    std::lock_guard lock(mu_);
    appendLocked(cleaned);
}

std::string InstallLog::Tail() {
    std::lock_guard lock(mu_);
    return std::string(trimSpace(tail_));
}

void LimitedOutput::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    // The size check keeps the unsigned subtraction from wrapping. With 4000 bytes held, a piece
    // of 200 adds 96.
    if (data_.size() < 4096) data_.append(bytes.substr(0, 4096 - data_.size()));
}

std::string LimitedOutput::String() {
    std::lock_guard lock(mu_);
    return data_;
}

}  // namespace corvalet::toolinstall
