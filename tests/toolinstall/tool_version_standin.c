/* A stand-in for a freshly installed tool in the installer's tests under Wine: a native console
   program that answers "--version" as Claude Code does. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        fputs("2.0.14 (Claude Code)\n", stdout);
        return 0;
    }
    fputs("usage: claude --version\n", stderr);
    return 2;
}
