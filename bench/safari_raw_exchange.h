/* The floor for one Safari bridge attempt: the same HTTP exchange made with raw sockets. */
#ifndef PLOVANE_BENCH_SAFARI_RAW_EXCHANGE_H
#define PLOVANE_BENCH_SAFARI_RAW_EXCHANGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* One GET of `route` as the bridge makes it: reads the descriptor at `descriptorPath`, connects
 * to 127.0.0.1 at its "httpPort", sends the bridge's request line and headers, reads the whole
 * answer (its head and a Content-Length body), closes. Returns the status code, or -1. */
int rawHttpExchange(const char* descriptorPath, const char* route);

#ifdef __cplusplus
}
#endif

#endif
