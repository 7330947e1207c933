// The algorithm socket's packet readers fed arbitrary streams: kora7's
// reader over a real connection (what a peer can send), and the simulated
// algorithm's framing. Every packet a reader completes must parse; nothing
// may read or write outside its buffer.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "main/kora/algorithm/ipc_sock.h"
#include "sim/algorithm/sim_packet.h"
#include "tests/support/fuzz_root.h"

namespace {
int gListen = -1;

void SetUpRoot() {
  const std::string path = FuzzRoot::Make("ipc", {"/tmp"}) + "/tmp/IPC_DSM";
  gListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (bind(gListen, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(gListen, 4) != 0) {
    abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gListen < 0) SetUpRoot();
  if (size > 65536) return 0;

  IPCSock sock(SOCK_MODE_CLIENT);
  if (!sock.connectIPC()) abort();
  const int peer = accept4(gListen, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) abort();
  if (size > 0 && send(peer, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
  shutdown(peer, SHUT_WR);
  // The stream ends: the reader must get there and drop the connection.
  for (size_t steps = 0; steps < 4 * size + 16; ++steps) {
    if (sock.pollIPC() != IPCSock::kPollInput) continue;
    if (sock.readIPC() < 0) break;
    if (sock.isPacketDone()) {
      std::vector<uint8_t> packet(PacketIPC::kBufferSize);
      packet.resize(sock.getBufferIPC(packet.data(), packet.size()));
      PacketIPC parsed;
      if (IPCSock::copyBuff2Packet(packet.data(), packet.size(), &parsed) != static_cast<int>(packet.size())) {
        __builtin_trap();
      }
    }
  }
  if (sock.isConnected()) __builtin_trap();
  close(peer);

  // The simulated algorithm's framing, fed in uneven pieces.
  SimPacketReader reader;
  size_t at = 0;
  size_t piece = 1;
  while (at < size) {
    const size_t count = piece < size - at ? piece : size - at;
    if (!reader.Feed(data + at, count)) break;
    at += count;
    piece = piece * 3 % 17 + 1;
  }
  SimPacket packet;
  while (reader.Next(&packet)) {
    if (packet.data.size() > SimPacket::kMaxLength) __builtin_trap();
  }
  return 0;
}
