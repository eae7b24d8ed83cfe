// Waiting for one key in a Windows console: processed input only (no line input, no echo),
// pending input discarded, then console input records until a key press that is not a modifier
// or lock key. Standard input that is not a console gives a single byte instead.

#include <windows.h>

#include "toolrun/cmdline.h"
#include "toolrun/wrapper.h"

namespace corvalet::toolrun {

namespace {

// Whether to keep waiting after the next input record; a failed read ends the wait.
bool readKeyDown(HANDLE console) {
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!::ReadConsoleInputW(console, &record, 1, &read) || read == 0) return false;
    InputRecord seen{.EventType = record.EventType};
    if (record.EventType == KEY_EVENT) {
        seen.KeyDown = record.Event.KeyEvent.bKeyDown != 0;
        seen.VKey = record.Event.KeyEvent.wVirtualKeyCode;
    }
    return !endsKeyWait(seen);
}

}  // namespace

void waitForKey(const std::function<void()>& showPrompt) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!::GetConsoleMode(input, &mode)) {
        showPrompt();
        char byte;
        DWORD read = 0;
        ::ReadFile(input, &byte, 1, &read, nullptr);
        return;
    }
    ::SetConsoleMode(input, ENABLE_PROCESSED_INPUT);
    ::FlushConsoleInputBuffer(input);
    showPrompt();
    while (readKeyDown(input)) {
    }
    ::SetConsoleMode(input, mode);
}

}  // namespace corvalet::toolrun
