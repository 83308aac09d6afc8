/* Preloaded into a program under test: makes exactly one of its allocations fail, so that a
 * test can sweep the failure over every allocation the program makes while it works.
 *
 *   PLOVANE_FAIL_ALLOCATION=N        the Nth allocation fails once (NULL, errno ENOMEM);
 *                                    0 or unset: none fails, they are only counted
 *   PLOVANE_ALLOCATION_COUNT=PATH    at exit, the number of allocations counted is written there
 *
 * Counting starts with the first byte the program reads on its standard input, so that the
 * sweep covers the handling of its input and not its start-up.
 *
 * Linux (glibc): loaded with LD_PRELOAD, and reaching the real allocator through glibc's
 * __libc_* entry points. macOS: DYLD_INSERT_LIBRARIES with DYLD_INTERPOSE of the same
 * functions and of read. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern ssize_t __read(int fd, void* buffer, size_t size);

static long failAt;   /* 0: never */
static long counted;
static int armed;

__attribute__((constructor)) static void configure(void) {
  const char* value = getenv("PLOVANE_FAIL_ALLOCATION");
  failAt = value ? atol(value) : 0;
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("PLOVANE_ALLOCATION_COUNT");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%ld\n", counted);
  if (write(fd, text, (size_t)n) != n) { /* the test sees a missing count */ }
  close(fd);
}

/* True when this allocation is the one to fail. */
static int failsNow(void) {
  if (!__atomic_load_n(&armed, __ATOMIC_RELAXED)) return 0;
  long n = __atomic_add_fetch(&counted, 1, __ATOMIC_RELAXED);
  if (n != failAt) return 0;
  errno = ENOMEM;
  return 1;
}

ssize_t read(int fd, void* buffer, size_t size) {
  ssize_t n = __read(fd, buffer, size);
  if (fd == 0 && n > 0) __atomic_store_n(&armed, 1, __ATOMIC_RELAXED);
  return n;
}

void* malloc(size_t size) { return failsNow() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return failsNow() ? NULL : __libc_calloc(count, size); }
void* realloc(void* pointer, size_t size) { return failsNow() ? NULL : __libc_realloc(pointer, size); }
void* memalign(size_t alignment, size_t size) { return failsNow() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
