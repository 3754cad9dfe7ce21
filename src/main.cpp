#include <malloc.h>

#include "driver.h"

int main(int argc, char** argv) {
  // Malloc arenas are capped before any thread starts: one here, and the driver sets one per
  // list that runs at once (at most 8) once it knows the lists. glibc's default, an arena per
  // thread, keeps freed memory in each. Figures: bench/results/arenas.md.
  mallopt(M_ARENA_MAX, 1);
  return runPagetrove(argc, argv);
}
