/* A stand-in for a command-line tool in the page tests: an ordinary native executable that
   answers "--version" like the tools do and otherwise does nothing. Copied onto the test's PATH
   as "claude" and "codex". A file next to it named like it plus ".version" replaces the answer,
   so that a test can give each copy its own version. "--hold" keeps it running until it is
   killed, as a tool session the user left open. When CORVALET_TOOL_STANDIN_RECORD names a file,
   any other run writes its working folder and then its arguments there, one per line, so that a
   launch test can see what was started where. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--hold") == 0) {
        for (;;) pause();
    }
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        char path[4096];
        snprintf(path, sizeof path, "%s.version", argv[0]);
        FILE* f = fopen(path, "rb");
        if (!f) {
            puts("2.0.1");
            return 0;
        }
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        fwrite(buf, 1, n, stdout);
        return 0;
    }
    const char* record = getenv("CORVALET_TOOL_STANDIN_RECORD");
    if (record && *record) {
        /* Written beside and renamed into place, so a reader never sees half a record. */
        char cwd[4096], tmp[4096];
        snprintf(tmp, sizeof tmp, "%s.part", record);
        FILE* f = fopen(tmp, "w");
        if (!f) return 1;
        fprintf(f, "%s\n", getcwd(cwd, sizeof cwd) ? cwd : "");
        for (int i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
        if (fclose(f) != 0 || rename(tmp, record) != 0) return 1;
    }
    return 0;
}
