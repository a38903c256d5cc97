// Stands in for a running agent: a process whose command names a file called
// "claude", with whatever arguments and working folder the caller gives it.
// It only waits to be ended.
#include <unistd.h>

int main() {
    for (;;) pause();
}
