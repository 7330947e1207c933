// Replies of an NTP server as the client reads them from its socket: any
// datagram is judged without harm, and whatever is accepted gives finite
// numbers. The cookie is taken from the reply itself so that the checks
// behind it are reached.
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/net/ntp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  UniqueFd client(pair[0]);
  UniqueFd server(pair[1]);
  if (send(server.get(), bytes, size, 0) != static_cast<ssize_t>(size)) return 0;
  ntp_data data;
  if (size >= 32) data.xmitck = bytecodec::GetBe64(bytes + 24);
  data.originate = current_time(0.0);
  double offset = 0.0;
  double error = 0.0;
  const int judged = read_packet(client.get(), &data, &offset, &error);
  if (judged == 0 && (!std::isfinite(offset) || !std::isfinite(error) || error < 0.0)) abort();
  return 0;
}
