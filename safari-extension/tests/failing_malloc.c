// An allocator that fails on request, for the allocation-failure sweep. Loaded ahead of the C
// library (LD_PRELOAD) into the program under test: it lets PLOVANE_FAIL_AFTER allocations
// through, fails the next PLOVANE_FAIL_COUNT (1 when unset) with ENOMEM, and lets the rest
// through again. With PLOVANE_ALLOCATIONS_FILE set, the number of allocations made is written
// there when the process ends normally. Linux (glibc) only: it forwards to glibc's own entry
// points; a macOS equivalent would be a malloc zone that fails on request.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static atomic_long allocations;
static long failAfter = -1;
static long failCount = 1;

__attribute__((constructor)) static void readSettings(void) {
  const char* after = getenv("PLOVANE_FAIL_AFTER");
  const char* count = getenv("PLOVANE_FAIL_COUNT");
  if (after) failAfter = atol(after);
  if (count) failCount = atol(count);
}

__attribute__((destructor)) static void reportCount(void) {
  const char* file = getenv("PLOVANE_ALLOCATIONS_FILE");
  if (!file) return;
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", atomic_load(&allocations));
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, text, (size_t)length) < 0) {
    // Nothing to do: the test sees no count.
  }
  close(fd);
}

static int failsNow(void) {
  long index = atomic_fetch_add(&allocations, 1);
  return failAfter >= 0 && index >= failAfter && index < failAfter + failCount;
}

void* malloc(size_t size) {
  if (failsNow()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (failsNow()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  if (size != 0 && failsNow()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  if (failsNow()) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* pointer = memalign(alignment, size);
  if (!pointer) return ENOMEM;
  *out = pointer;
  return 0;
}
