/* Preloaded into a process under test: rename(2) of a directory to a name x fails with EIO while
 * the claim file beside it, ".pagetrove-x.lock", holds a write (pwrite, ftruncate) that no fsync
 * or fdatasync has flushed yet, since a power cut then could leave the directory under its
 * name without the record that makes it known. Everything else works as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxFds = 65536 };

/* Per descriptor: set while it is a claim file with a write not flushed. */
static int unflushed[kMaxFds];
static dev_t unflushedDev[kMaxFds];
static ino_t unflushedIno[kMaxFds];

static int isClaimName(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t len = strlen(base);
  return strncmp(base, ".pagetrove-", 11) == 0 && len > 16 && strcmp(base + len - 5, ".lock") == 0;
}

static void noteWrite(int fd) {
  if (fd < 0 || fd >= kMaxFds) return;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  struct stat st;
  if (!isClaimName(path) || fstat(fd, &st) != 0) return;
  unflushedDev[fd] = st.st_dev;
  unflushedIno[fd] = st.st_ino;
  __atomic_store_n(&unflushed[fd], 1, __ATOMIC_SEQ_CST);
}

static void noteFlushed(int fd) {
  if (fd >= 0 && fd < kMaxFds) __atomic_store_n(&unflushed[fd], 0, __ATOMIC_SEQ_CST);
}

/* True when newPath's claim file has a write on some descriptor that was not flushed. */
static int claimUnflushed(int newDirFd, const char* newPath) {
  const char* slash = strrchr(newPath, '/');
  const char* base = slash ? slash + 1 : newPath;
  char claim[PATH_MAX];
  snprintf(claim, sizeof claim, "%.*s.pagetrove-%s.lock", slash ? (int)(base - newPath) : 0, newPath, base);
  struct stat st;
  if (fstatat(newDirFd, claim, &st, 0) != 0) return 0;
  for (int fd = 0; fd < kMaxFds; fd++) {
    if (__atomic_load_n(&unflushed[fd], __ATOMIC_SEQ_CST) && unflushedDev[fd] == st.st_dev &&
        unflushedIno[fd] == st.st_ino) {
      return 1;
    }
  }
  return 0;
}

static int refused(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath) {
  struct stat st;
  if (fstatat(oldDirFd, oldPath, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return 0;
  if (!claimUnflushed(newDirFd, newPath)) return 0;
  errno = EIO;
  return 1;
}

/* The next definitions in the lookup order: the C library's, or a sanitizer's around them. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  noteWrite(fd);
  return NEXT(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  noteWrite(fd);
  return NEXT(pwrite64)(fd, buf, count, offset);
}

int ftruncate(int fd, off_t length) {
  noteWrite(fd);
  return NEXT(ftruncate)(fd, length);
}

int ftruncate64(int fd, off_t length) {
  noteWrite(fd);
  return NEXT(ftruncate64)(fd, length);
}

int fsync(int fd) {
  int rc = NEXT(fsync)(fd);
  if (rc == 0) noteFlushed(fd);
  return rc;
}

int fdatasync(int fd) {
  int rc = NEXT(fdatasync)(fd);
  if (rc == 0) noteFlushed(fd);
  return rc;
}

int close(int fd) {
  noteFlushed(fd);
  return NEXT(close)(fd);
}

int renameat2(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, unsigned int flags) {
  if (refused(oldDirFd, oldPath, newDirFd, newPath)) return -1;
  return NEXT(renameat2)(oldDirFd, oldPath, newDirFd, newPath, flags);
}

int renameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath) {
  if (refused(oldDirFd, oldPath, newDirFd, newPath)) return -1;
  return NEXT(renameat)(oldDirFd, oldPath, newDirFd, newPath);
}

int rename(const char* oldPath, const char* newPath) {
  if (refused(AT_FDCWD, oldPath, AT_FDCWD, newPath)) return -1;
  return NEXT(rename)(oldPath, newPath);
}
