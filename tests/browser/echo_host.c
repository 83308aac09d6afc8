/* A trivial native messaging host: answers every frame with the same frame.
 * The browser tests use it to check the harness on its own, and the browser benchmark uses it as
 * the baseline for a round trip with a host started per call. It does nothing else: no JSON
 * parsing, no output besides the echoed frames, exit status 0 at the end of input. */

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

/* The browser sends at most 64 MiB to a host; that is the most this host will hold. */
enum { echo_limit = 64 * 1024 * 1024 };

/* Reads exactly `size` bytes; returns 1 when they all came, 0 otherwise. */
static int read_exactly(unsigned char *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(STDIN_FILENO, buffer + done, size - done);
    if (got <= 0) return 0;
    done += (size_t)got;
  }
  return 1;
}

static int write_all(const unsigned char *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(STDOUT_FILENO, buffer + done, size - done);
    if (put <= 0) return 0;
    done += (size_t)put;
  }
  return 1;
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    unsigned char header[4];
    if (!read_exactly(header, sizeof header)) return 0;
    uint32_t length = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16 |
                      (uint32_t)header[3] << 24;
    if (length == 0 || length > echo_limit) return 0;
    unsigned char *payload = malloc(length);
    if (payload == NULL) return 0;
    int ok = read_exactly(payload, length) && write_all(header, sizeof header) &&
             write_all(payload, length);
    free(payload);
    if (!ok) return 0;
  }
}
