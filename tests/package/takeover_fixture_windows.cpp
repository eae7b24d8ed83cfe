// Takes Claude Code over for a service key, as the client does when the user picks a key, so that
// the setup program's tests can check that uninstalling puts the tool's file back.
// Usage: corvalet-takeover-fixture KEY

#include <iostream>
#include <string>

#include "platform/data_dir.h"
#include "toolcfg/manager.h"

int main(int argc, char** argv) {
    using namespace corvalet;
    if (argc != 2) return 2;
    auto dataDir = platform::appDataDir();
    if (!dataDir) {
        std::cerr << dataDir.error().text() << "\n";
        return 1;
    }
    auto manager = toolcfg::NewManager(*dataDir);
    if (!manager) {
        std::cerr << manager.error().text() << "\n";
        return 1;
    }
    auto applied = (*manager)->ApplyKey("claude-code", "https://127.0.0.1:1", argv[1]);
    if (!applied) {
        std::cerr << applied.error().text() << "\n";
        return 1;
    }
    return 0;
}
