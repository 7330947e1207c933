// One request on its own loopback TCP connection, as the interlock app and
// the daemon's relay ask: the two interlock benchmarks time it against the
// server under test and against socat.
#ifndef BENCH_LOOPBACK_EXCHANGE_H_
#define BENCH_LOOPBACK_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// A connected socket to 127.0.0.1:`port`, or -1.
int ConnectLoopback(int port);

// Connects, sends `request` (nothing when empty) and reads until `expected`
// bytes came, or until the peer closes when `expected` is 0; closes the
// connection. The bytes read (0 when it could not connect or send).
size_t LoopbackExchange(int port, const std::vector<uint8_t>& request, size_t expected);

}  // namespace bench

#endif  // BENCH_LOOPBACK_EXCHANGE_H_
