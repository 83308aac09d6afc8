/* bench_host_server DATA_DIR: a minimal framed desktop for the host benchmarks. Listens on an
 * ephemeral loopback port, writes DATA_DIR/ipc.json, and answers every connection's one frame
 * with {"status":200,"body":{"ok":true}} until it is terminated. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_c_io.h"

/* Publishes its descriptor only once the socket is listening, so a client that finds the file can
   connect at once. Connections are then served one at a time, in the order accepted. */
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) || listen(listener, 128)) return 1;
  socklen_t length = sizeof address;
  /* Binding to port 0 let the kernel choose; this reads the chosen port back for the descriptor. */
  getsockname(listener, (struct sockaddr*)&address, &length);

  char path[4096], temporary[4100];
  snprintf(path, sizeof path, "%s/ipc.json", argv[1]);
  /* At most 4095 characters of path, 4 of suffix and the terminator: exactly 4100 bytes. */
  snprintf(temporary, sizeof temporary, "%s.tmp", path);
  FILE* out = fopen(temporary, "w");
  if (!out) return 1;
  fprintf(out, "{\"version\":1,\"port\":%d,\"httpPort\":0,\"pid\":%d,\"token\":\"bench-token\"}", ntohs(address.sin_port),
          (int)getpid());
  fclose(out);
  /* Renaming within one directory is atomic, so a polling reader sees no half-written descriptor. */
  if (rename(temporary, path)) return 1;

  static const char answer[] = "{\"status\":200,\"body\":{\"ok\":true}}";
  char reply[4 + sizeof answer];
  /* Leaves out the terminating NUL: n is 33, and the frame sent is 37 bytes. */
  uint32_t n = (uint32_t)(sizeof answer - 1);
  memcpy(reply, &n, 4);
  memcpy(reply + 4, answer, n);
  static char payload[1 << 20];
  for (;;) {
    int connection = accept(listener, NULL, NULL);
    if (connection < 0) continue;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char header[4];
    if (readExactly(connection, (char*)header, 4) == 0) {
      uint32_t size = (uint32_t)header[0] | (uint32_t)header[1] << 8 | (uint32_t)header[2] << 16 | (uint32_t)header[3] << 24;
      /* A payload over 1 MiB or cut short gets no answer, just the close; an empty one is
         answered. */
      if (size <= sizeof payload && readExactly(connection, payload, size) == 0) (void)!write(connection, reply, 4 + n);
    }
    close(connection);
  }
}
