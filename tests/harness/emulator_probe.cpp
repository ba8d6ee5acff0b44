// A guest program that says it runs and then waits to be stopped: started
// through the emulator, it shows how many threads the emulator keeps of its
// own beside a guest's (see EmulatorThreads in tests/harness/bus.h).
#include <unistd.h>

#include <cstdio>

int main() {
  std::puts("waiting");
  std::fflush(stdout);
  for (;;) pause();
}
