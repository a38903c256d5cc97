// Stands in for an agent process: does nothing until it is killed, so tests
// can look at its command line, environment and working folder.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
