#include "account/local_secret.h"

#include <windows.h>
#include <wincrypt.h>

namespace corvalet::account {
namespace {

base::Error lastError(std::string_view op) {
    DWORD code = GetLastError();
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = text ? text : "";
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (message.empty()) message = "error " + std::to_string(code);
    return base::errorf("%s: %s", {op, message});
}

// Runs CryptProtectData or CryptUnprotectData with the current user's key and no UI, and copies
// the result into memory of our own; the system's buffer is freed on every way out. The purpose
// label goes in as DPAPI's additional entropy, which a blob needs again to open; an empty label
// (only for blobs of earlier versions) means none.
template <typename Fn>
base::Result<std::string> dpapi(std::string_view input, std::string_view purpose, std::string_view op, Fn fn) {
    if (input.empty()) return base::fail("empty");
    DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
    DATA_BLOB entropy{static_cast<DWORD>(purpose.size()), reinterpret_cast<BYTE*>(const_cast<char*>(purpose.data()))};
    DATA_BLOB out{0, nullptr};
    if (!fn(&in, purpose.empty() ? nullptr : &entropy, &out)) return base::fail(lastError(op));
    std::string result;
    if (out.pbData) {
        result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
    }
    return result;
}

base::Result<std::string> unprotectWith(std::string_view sealed, std::string_view purpose) {
    return dpapi(sealed, purpose, "CryptUnprotectData", [](DATA_BLOB* in, DATA_BLOB* entropy, DATA_BLOB* out) {
        return CryptUnprotectData(in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out) != FALSE;
    });
}

}  // namespace

base::Result<std::string> protect(std::string_view plain, std::string_view purpose) {
    return dpapi(plain, purpose, "CryptProtectData", [](DATA_BLOB* in, DATA_BLOB* entropy, DATA_BLOB* out) {
        return CryptProtectData(in, nullptr, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out) != FALSE;
    });
}

// DPAPI does not say why a blob did not open; every failure is taken, as before, to mean
// that the blob belongs to another user or machine or is damaged.
std::expected<Opened, OpenError> openSealed(std::string_view sealed, std::string_view purpose, bool acceptUnlabelled) {
    if (sealed.empty()) return std::unexpected(OpenError{OpenFailure::BadFormat, base::Error("empty")});
    auto labelled = unprotectWith(sealed, purpose);
    if (labelled) return Opened{std::move(*labelled), false};
    if (acceptUnlabelled) {
        if (auto earlier = unprotectWith(sealed, ""); earlier) return Opened{std::move(*earlier), true, true};
    }
    return std::unexpected(OpenError{OpenFailure::Rejected, std::move(labelled.error())});
}

// DPAPI keeps its keys itself: nothing of ours lies outside the data folder.
std::vector<std::filesystem::path> protectionKeyFolders() { return {}; }

}  // namespace corvalet::account
