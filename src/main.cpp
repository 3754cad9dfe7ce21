#include <malloc.h>

#include "driver.h"

int main(int argc, char** argv) {
  // One malloc arena per list that runs at once (set by the driver before any other thread
  // starts), not one per thread: each worker's own arena would keep a share of freed memory,
  // and together they made peak RSS creep up with the length of a list. Measured: no slower
  // for small pages, about 8 % slower for pages of a megabyte.
  mallopt(M_ARENA_MAX, 1);
  return runPagetrove(argc, argv);
}
