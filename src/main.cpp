#include <malloc.h>

#include "common/memory_budget.h"
#include "driver.h"

int main(int argc, char** argv) {
  // Malloc arenas are capped before any thread starts: one here, and the driver sets one per
  // list that runs at once (at most 8) once it knows the lists. glibc's default, an arena per
  // thread, keeps freed memory in each. Figures: bench/results/arenas.md.
  mallopt(M_ARENA_MAX, 1);
  // libcurl allocates an HTTPS transfer's 144 KiB receive buffer as the transfer starts and
  // frees it as it ends. With glibc's defaults that block was mapped and unmapped, or trimmed off
  // its heap's top and faulted in again, for every request until a larger block had been freed:
  // about a tenth of the CPU of a list of small HTTPS pages. Fixed thresholds keep such blocks
  // in the arenas between requests; the free memory they let each arena keep is counted in the
  // budget (memory_budget.h).
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMapThresholdBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorKeptBytesPerArena));
  return runPagetrove(argc, argv);
}
