/*
 * Reads the DNS host name as UTF-16 and returns it as UTF-8, or empty on failure.
 */
#include <windows.h>

#include "account/service.h"

namespace corvalet::account {

namespace {
std::string toUtf8(const wchar_t* text, int length) {
    // The first call only measures; with an explicit length, n counts no terminator.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}
}  // namespace

std::string hostName() {
    wchar_t buf[256] = {};
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
    return toUtf8(buf, static_cast<int>(size));
}

}  // namespace corvalet::account
