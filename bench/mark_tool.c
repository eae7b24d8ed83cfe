/* Stands in for a tool in the launch benchmark: its first instruction writes the mark the
   benchmark waits for, then it ends. */
#include <unistd.h>

int main(void) { return write(STDOUT_FILENO, "!", 1) == 1 ? 0 : 1; }
