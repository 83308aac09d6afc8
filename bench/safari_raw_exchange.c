/* The raw-socket baseline of the Safari bridge's round trip. It makes the system calls that one
 * attempt of the bridge must make (descriptor read; a non-blocking connect, whose outcome the
 * first send learns; the request in one send, bounded by poll if it must wait; receives bounded
 * by poll until the answer is whole; close) and none of its checks: the port and token are found
 * by strstr, the answer's head is scanned for its end and its Content-Length, the body is not
 * looked at. */
#define _GNU_SOURCE
#include "safari_raw_exchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kWaitMs = 3000 };

static int waitFor(int fd, short events) {
  struct pollfd entry = {fd, events, 0};
  return poll(&entry, 1, kWaitMs) == 1 ? 0 : -1;
}

static int exchange(int fd, const char* request, size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, request, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN || waitFor(fd, POLLOUT)) return -1;
      continue;
    }
    request += sent;
    length -= (size_t)sent;
  }
  static char answer[1 << 21];
  size_t have = 0;
  for (;;) {
    ssize_t got = recv(fd, answer + have, sizeof answer - 1 - have, 0);
    if (got == 0) return -1;
    if (got < 0) {
      if (errno != EAGAIN || waitFor(fd, POLLIN)) return -1;
      continue;
    }
    have += (size_t)got;
    answer[have] = 0;
    const char* end = strstr(answer, "\r\n\r\n");
    if (!end) continue;
    const char* lengthField = strcasestr(answer, "\r\ncontent-length:");
    size_t body = lengthField && lengthField < end ? (size_t)strtoul(lengthField + 17, NULL, 10) : 0;
    if (have >= (size_t)(end + 4 - answer) + body) return atoi(answer + 9);
  }
}

int rawHttpExchange(const char* descriptorPath, const char* route) {
  char descriptor[4096];
  int file = open(descriptorPath, O_RDONLY | O_CLOEXEC);
  ssize_t got = file < 0 ? -1 : read(file, descriptor, sizeof descriptor - 1);
  if (file >= 0) close(file);
  if (got <= 0) return -1;
  descriptor[got] = 0;
  const char* portText = strstr(descriptor, "\"httpPort\":");
  const char* tokenText = strstr(descriptor, "\"token\":\"");
  if (!portText || !tokenText) return -1;
  int port = atoi(portText + 11);
  tokenText += 9;
  int tokenLength = (int)(strchr(tokenText, '"') - tokenText);

  char request[1024];
  int length = snprintf(request, sizeof request,
                        "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                        "X-Plovane-Extension: hbkdmcaofpgnielhjcbadkmfoepgnlia\r\nX-Plovane-Request: 1\r\n"
                        "X-Plovane-Bridge-Secret: %.*s\r\n\r\n",
                        route, port, tokenLength, tokenText);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  /* In progress on loopback: the first send finds out how it went, and waits only if it must. */
  int started = connect(fd, (struct sockaddr*)&address, sizeof address) == 0 || errno == EINPROGRESS;
  if (started) status = exchange(fd, request, (size_t)length);
  close(fd);
  return status;
}
