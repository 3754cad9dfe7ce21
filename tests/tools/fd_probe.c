/* Preloaded into a process under test: writes the targets of its open descriptors to the file
 * named by FD_PROBE_OUT twice, once as the process starts and once as it exits normally, each
 * set after a line "start" or "end". */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void probe(const char* when) {
  const char* out = getenv("FD_PROBE_OUT");
  if (!out) return;
  FILE* f = fopen(out, "a");
  if (!f) return;
  int own = fileno(f);
  fprintf(f, "%s\n", when);
  DIR* d = opendir("/proc/self/fd");
  if (d) {
    int dirFd = dirfd(d);
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd == own || fd == dirFd) continue;
      char path[64], target[4096];
      snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(path, target, sizeof target - 1);
      target[n > 0 ? n : 0] = '\0';
      fprintf(f, "%d %s\n", fd, target);
    }
    closedir(d);
  }
  fclose(f);
}

__attribute__((constructor)) static void atStart(void) { probe("start"); }
__attribute__((destructor)) static void atEnd(void) { probe("end"); }
