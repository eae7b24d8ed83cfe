#pragma once
// The names of the single-instance lock and hand-over window on Windows. Both carry the user's
// SID: the session's namespace is shared by every user who runs a program in the session (a
// "run as" of another account), and one user's lock must never stand for another's.

#include <string>

#include "base/wide_text_windows.h"

namespace corvalet::platform {

struct SingleInstanceNames {
    std::wstring mutex;        // in the session's namespace: Local\…
    std::wstring windowClass;  // of the first instance's message-only window
};

inline SingleInstanceNames singleInstanceNames(const std::string& id, const std::wstring& userSid) {
    std::wstring base = base::widen(id) + L"." + userSid;
    return {L"Local\\" + base, base};
}

// The SID of the user this process runs as, as text ("S-1-5-21-…"); empty when unreadable.
std::wstring currentUserSid();

}  // namespace corvalet::platform
