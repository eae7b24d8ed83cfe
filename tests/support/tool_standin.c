/* A stand-in for a command-line tool in the page tests: an ordinary native executable that
   answers "--version" like the tools do and otherwise does nothing. Copied onto the test's PATH
   as "claude" and "codex". */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--version") == 0) puts("2.0.1");
    return 0;
}
