// Stands in for a tool's program in the Windows process tests: it runs until it is ended.

#include <windows.h>

int main() {
    ::Sleep(120000);
    return 0;
}
