// Waiting for one key in a terminal: non-canonical mode without echo, pending input discarded
// first. A modifier or lock key alone sends the terminal nothing, so it cannot end the wait.

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "toolrun/wrapper.h"

namespace corvalet::toolrun {

namespace {

void readOneByte() {
    char c;
    while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

void waitForKey(const std::function<void()>& showPrompt) {
    termios old{};
    if (::tcgetattr(STDIN_FILENO, &old) != 0) {
        showPrompt();
        readOneByte();
        return;
    }
    termios raw = old;
    // ISIG stays on: Ctrl+C at the prompt ends the wrapper, as it would in any console.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    // Keys typed while the tool ran do not count.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    showPrompt();
    readOneByte();
    // The rest of a multi-byte key (an arrow or function key) must not reach the shell.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
}

}  // namespace corvalet::toolrun
