// The ZodiTech packet queue over any file image: the input is the start of
// the 40 MiB queue file (header and packets), the rest is blank. Whatever
// the image says, every packet read is one "$"..."#" text of at most 511
// bytes, and an append afterwards always succeeds and reads back last, or,
// when the image's damage emptied the queue, the queue works again.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/kora/device/device_sdcard.h"
#include "main/kora/fleet/zodi_packet_manager.h"
#include "tests/support/fuzz_root.h"

namespace {
std::string gFile;
constexpr char kPacket[] = "$,03120125,20260101,120000,S3330.0000,W7015.0000,062,181,03,0,7,0,0,,,#";

void CheckPacket(const char* out, int length) {
  if (length < 2 || length > static_cast<int>(ZodiPacketManager::kMaxPacket)) std::abort();
  if (out[0] != '$' || out[length - 1] != '#' || out[length] != '\0') std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = FuzzRoot::Make("zodi-queue", {"/mnt/sdcard/FTP", "/dev"});
  gFile = root + ZodiPacketManager::kNewQueue;
  // The card in the slot, named to the card before its node exists, so
  // that no size query goes out to a command executor.
  Singleton<DeviceSdcard>::Instance()->setDevice("/dev/mmcblk0p1");
  const int node = open((root + "/dev/mmcblk0p1").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (node < 0) std::abort();
  close(node);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const int fd = open(gFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (ftruncate(fd, ZodiPacketManager::kRingLimit) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  close(fd);

  ZodiPacketManager queue;
  char out[ZodiPacketManager::kPacketBuffer];
  int length = queue.readRepoPacket(ZodiPacketManager::kNewQueue, out, false);
  if (length > 0) CheckPacket(out, length);
  for (int i = 0; i < 8 && (length = queue.readRepoPacket(ZodiPacketManager::kNewQueue, out, true)) > 0; ++i) {
    CheckPacket(out, length);
  }
  if (queue.addRepoPacket(ZodiPacketManager::kNewQueue, kPacket) != 1) std::abort();
  std::string last;
  for (int i = 0; i < 4096 && (length = queue.readRepoPacket(ZodiPacketManager::kNewQueue, out, true)) > 0; ++i) {
    CheckPacket(out, length);
    last.assign(out, static_cast<size_t>(length));
  }
  if (last == kPacket) return 0;
  // Damage on the reader's side that the header counted as packets empties
  // the whole queue (the appended packet with it): then the queue must be
  // empty and work again.
  if (queue.readRepoPacket(ZodiPacketManager::kNewQueue, out, false) != 0) std::abort();
  if (queue.addRepoPacket(ZodiPacketManager::kNewQueue, kPacket) != 1) std::abort();
  length = queue.readRepoPacket(ZodiPacketManager::kNewQueue, out, true);
  if (length <= 0 || std::string(out, static_cast<size_t>(length)) != kPacket) std::abort();
  return 0;
}
