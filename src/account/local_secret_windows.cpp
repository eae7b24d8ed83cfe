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
// the result into memory of our own; the system's buffer is freed on every way out.
template <typename Fn>
base::Result<std::string> dpapi(std::string_view input, std::string_view op, Fn fn) {
    if (input.empty()) return base::fail("empty");
    DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
    DATA_BLOB out{0, nullptr};
    if (!fn(&in, &out)) return base::fail(lastError(op));
    std::string result;
    if (out.pbData) {
        result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
    }
    return result;
}

}  // namespace

base::Result<std::string> protect(std::string_view plain) {
    return dpapi(plain, "CryptProtectData", [](DATA_BLOB* in, DATA_BLOB* out) {
        return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out) != FALSE;
    });
}

base::Result<std::string> unprotect(std::string_view sealed) {
    return dpapi(sealed, "CryptUnprotectData", [](DATA_BLOB* in, DATA_BLOB* out) {
        return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out) != FALSE;
    });
}

}  // namespace corvalet::account
