/* bench_host_c_relay [--gathered]: the floor for the host's relay cost, the smallest program
 * that does a relay's work. For each message: blocking reads of the frame (length, then
 * payload), the descriptor read with open, one read and close, a blocking connect, the frame
 * sent, the answer's length and payload received, one reply frame written. No limits, no
 * deadlines, no checks, no JSON work: the port and token are found by strstr, the envelope and
 * the reply are glued together without escaping.
 *
 * By default each frame goes out as two calls, length then payload (a relay written the plain
 * way); with --gathered each goes out as one (what the host itself does). */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host_c_io.h"

static int gathered;

/* One frame: its 4 length bytes, then the payload. */
static int sendFrame(int fd, const char* payload, uint32_t length) {
  if (gathered) {
    struct iovec parts[2] = {{&length, 4}, {(void*)payload, length}};
    return writev(fd, parts, 2) == (ssize_t)(4 + length) ? 0 : -1;
  }
  if (write(fd, &length, 4) != 4) return -1;
  return write(fd, payload, length) == (ssize_t)length ? 0 : -1;
}

int main(int argc, char** argv) {
  gathered = argc > 1 && strcmp(argv[1], "--gathered") == 0;
  signal(SIGPIPE, SIG_IGN);
  const char* dataDir = getenv("PLOVANE_USER_DATA_DIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/ipc.json", dataDir ? dataDir : ".");
  static char payload[1 << 20], envelope[(1 << 20) + 256], response[1 << 20], reply[(1 << 20) + 64], descriptor[4096];
  for (;;) {
    unsigned char header[4];
    if (readExactly(0, (char*)header, 4)) return 0;
    uint32_t size = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16 | (uint32_t)header[3] << 24;
    if (size == 0 || size > sizeof payload || readExactly(0, payload, size)) return 0;

    int file = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t got = file < 0 ? -1 : read(file, descriptor, sizeof descriptor - 1);
    if (file >= 0) close(file);
    if (got <= 0) return 1;
    descriptor[got] = 0;
    const char* portText = strstr(descriptor, "\"port\":");
    const char* tokenText = strstr(descriptor, "\"token\":\"");
    if (!portText || !tokenText) return 1;
    int port = atoi(portText + 7);
    tokenText += 9;
    int tokenLength = (int)(strchr(tokenText, '"') - tokenText);
    int envelopeLength = snprintf(envelope, sizeof envelope, "{\"token\":\"%.*s\",%.*s", tokenLength, tokenText,
                                  (int)size - 1, payload + 1);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char responseHeader[4];
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
        sendFrame(fd, envelope, (uint32_t)envelopeLength) || readExactly(fd, (char*)responseHeader, 4))
      return 1;
    uint32_t responseLength = (uint32_t)responseHeader[0] | (uint32_t)responseHeader[1] << 8 |
                              (uint32_t)responseHeader[2] << 16 | (uint32_t)responseHeader[3] << 24;
    if (responseLength == 0 || responseLength > sizeof response || readExactly(fd, response, responseLength)) return 1;
    close(fd);
    int n = snprintf(reply, sizeof reply, "{\"body\":%.*s,\"status\":200}", (int)responseLength, response);
    if (sendFrame(1, reply, (uint32_t)n)) return 0;
  }
}
