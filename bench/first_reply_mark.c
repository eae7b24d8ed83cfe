/* Preloaded into the programs of the page start-up benchmark: the first time the program answers
   a script message of its page, the wall-clock time in nanoseconds is written to the file named by
   CORVALET_BENCH_MARK and the program ends. The answer itself is the same function call in the
   client and in the bare window, so both are measured at the same point. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

void webkit_script_message_reply_return_value(void* reply, void* value) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* out = getenv("CORVALET_BENCH_MARK");
    if (out) {
        FILE* f = fopen(out, "w");
        if (f) {
            fprintf(f, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
            fclose(f);
        }
        _exit(0);
    }
    void (*real)(void*, void*) = (void (*)(void*, void*))dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value");
    if (real) real(reply, value);
}
