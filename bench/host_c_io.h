/* Blocking exact reads shared by the C baselines of the host benchmarks. */
#ifndef PLOVANE_BENCH_HOST_C_IO_H
#define PLOVANE_BENCH_HOST_C_IO_H

#include <stddef.h>
#include <unistd.h>

/* Reads exactly n bytes; -1 on end of input or error. */
static inline int readExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

#endif
