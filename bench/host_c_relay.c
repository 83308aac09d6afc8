/* bench_host_c_relay: the floor for the host's relay cost. It makes the host's system calls for
 * each message (blocking frame read, descriptor read, non-blocking connect with poll, two sends,
 * receive with poll, two writes) and no JSON work: the port and token are found by strstr, the
 * envelope and the reply are glued together without escaping. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_c_io.h"

static int sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN) return -1;
      struct pollfd entry = {fd, POLLOUT, 0};
      if (poll(&entry, 1, 4000) <= 0) return -1;
      continue;
    }
    p += sent;
    n -= (size_t)sent;
  }
  return 0;
}

static int receiveAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got == 0) return -1;
    if (got < 0) {
      if (errno != EAGAIN) return -1;
      struct pollfd entry = {fd, POLLIN, 0};
      if (poll(&entry, 1, 4000) <= 0) return -1;
      continue;
    }
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

static void writeReply(const char* body, size_t bodyLength) {
  static char reply[1 << 21];
  int n = snprintf(reply, sizeof reply, "{\"body\":%.*s,\"status\":200}", (int)bodyLength, body);
  uint32_t length = (uint32_t)n;
  if (write(1, &length, 4) != 4 || write(1, reply, (size_t)n) != n) exit(0);
}

int main(void) {
  signal(SIGPIPE, SIG_IGN);
  const char* dataDir = getenv("PLOVANE_USER_DATA_DIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/ipc.json", dataDir ? dataDir : ".");
  static char payload[1 << 20], envelope[(1 << 20) + 256], response[1 << 20], descriptor[4096];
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

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
      struct pollfd entry = {fd, POLLOUT, 0};
      int error = 0;
      socklen_t errorLength = sizeof error;
      if (errno != EINPROGRESS || poll(&entry, 1, 1500) <= 0 ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) || error)
        return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t length = (uint32_t)envelopeLength;
    unsigned char responseHeader[4];
    if (sendAll(fd, (const char*)&length, 4) || sendAll(fd, envelope, (size_t)envelopeLength) ||
        receiveAll(fd, (char*)responseHeader, 4))
      return 1;
    uint32_t responseLength = (uint32_t)responseHeader[0] | (uint32_t)responseHeader[1] << 8 |
                              (uint32_t)responseHeader[2] << 16 | (uint32_t)responseHeader[3] << 24;
    if (responseLength == 0 || responseLength > sizeof response || receiveAll(fd, response, responseLength)) return 1;
    close(fd);
    writeReply(response, responseLength);
  }
}
