/* bench_host_trivial: the start-up baseline. Reads one frame on standard input and answers it
 * with a fixed frame, as a program that does nothing else would. */
#include <stdint.h>
#include <unistd.h>

int main(void) {
  static char buffer[1 << 16];
  unsigned char header[4];
  if (read(0, header, 4) != 4) return 0;
  uint32_t size = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16 | (uint32_t)header[3] << 24;
  while (size > 0) {
    ssize_t got = read(0, buffer, size < sizeof buffer ? size : sizeof buffer);
    if (got <= 0) return 0;
    size -= (uint32_t)got;
  }
  static const char reply[] = "\x0b\x00\x00\x00{\"ok\":true}";
  if (write(1, reply, sizeof reply - 1) != sizeof reply - 1) return 1;
  while (read(0, buffer, sizeof buffer) > 0) {
  }  /* like the host, it ends when its input does */
  return 0;
}
