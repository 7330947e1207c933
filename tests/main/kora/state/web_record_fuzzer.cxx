// Records of any length from a web client through the server's reader and
// dispatcher: no crash, no hang, and an answer exactly as long as what
// arrived. The record travels over a real socket pair; the server works on
// the default settings of a fuzz root, with a clock that jumps a second at
// every look (capture waits run out at once) and device actions that do
// nothing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "main/kora/base/clock.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/state/web_record_reader.h"
#include "tests/support/fuzz_root.h"

namespace {

class JumpingClock : public Clock {
 public:
  SteadyTime SteadyNow() const override { return SteadyTime(std::chrono::seconds(mSeconds += 10)); }
  WallTime WallNow() const override { return WallTime(std::chrono::seconds(1767225600)); }
  void SleepFor(std::chrono::nanoseconds) const override {}

 private:
  mutable long long mSeconds = 1000;
};

class QuietActions : public DataManager::DeviceActions {
 public:
  void RequestReboot() override {}
  void RequestSerialResetPowerOff() override {}
  void RequestOperationMode(int) override {}
  bool PlaySound(const std::string&, int) override { return true; }
};

// No update is ever pending; the vehicle profile's cipher (openssl through
// a command executor that is not here) neither writes nor reads a file.
class FuzzNeighbours : public Neighbours {
 public:
  bool SysUpdateCheckUpdateFile(SysUpdate&, bool) override { return false; }
  bool VehicleProfileExport(const calib_conf&) override { return false; }
  bool VehicleProfileImportCan(calib_conf&) override { return false; }
};

JumpingClock gClock;
FuzzNeighbours gNeighbours;
DataManager* gServer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Make("web-record", {"/tmp/res/web", "/dev"});
  Neighbours::Bind(&gNeighbours);
  gServer = new DataManager(gClock, std::make_unique<QuietActions>());
  DataManager::Adopt(gServer);
  // The default settings carry a clock setting (year 2019): staged away.
  WebPacket dvr;
  dvr.data()[WebPacket::kGroup] = 4;
  dvr.set_length(WebPacket::kSize);
  gServer->Serve(dvr);
  dvr.data()[WebPacket::kDirection] = WebPacket::kSet;
  std::memset(dvr.data() + WebPacket::kPayload + 32, 0, 4);
  gServer->Serve(dvr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > WebPacket::kSize) size = WebPacket::kSize;
  // A staged clock setting would run "date" through a command executor that
  // is not here: such records keep their year 0.
  uint8_t record[WebPacket::kSize];
  std::memcpy(record, data, size);
  if (size > 9 && record[8] == 1 && record[9] == 4) {
    for (size_t i = 43; i < 47 && i < size; ++i) record[i] = 0;
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(pair[0], record + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<size_t>(n);
  }
  shutdown(pair[0], SHUT_WR);

  WebPacket packet;
  const WebRecordReader reader(-1, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  const bool complete = reader.Read(pair[1], packet);
  if (packet.length() != size) std::abort();
  if (size > 0) gServer->Serve(packet, complete);
  if (packet.length() != size) std::abort();
  close(pair[0]);
  close(pair[1]);
  return 0;
}
