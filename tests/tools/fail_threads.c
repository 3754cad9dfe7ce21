/* Preloaded into a process under test: no thread can be started. pthread_create(3) fails with
 * EAGAIN, as it does once the user's process limit (RLIMIT_NPROC) is reached or no memory is
 * left for a stack. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  (void)thread;
  (void)attr;
  (void)start;
  (void)arg;
  return EAGAIN;
}
