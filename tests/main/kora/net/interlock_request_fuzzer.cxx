// Request bodies as kora7's interlock handlers read them: the first input
// byte picks the request type (login, vehicle signals, sound, recording,
// download, speed correction, face-ID commands), the rest is the body. Each
// request is answered on a socket pair with one well-formed reply, and a
// download never names a file off the card.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "interlock/common/interlock_frame.h"
#include "main/kora/base/singleton.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/net/interlock_api_legacy.h"
#include "main/kora/state/shared_manager.h"
#include "platform/path_root.h"
#include "tests/support/fuzz_root.h"

namespace {

// The recorder as the handlers see it, without a recorder.
class QuietNeighbours : public Neighbours {
 public:
  int RecordManagerSend(__record_msgid_type, void*, void*, void*, void*) override { return 1; }
  uint8_t RecordManagerGetCheckStorage() override { return 1; }
  void MpkgSetSpeedFactor() override {}
};

class SilentActions : public DataManager::DeviceActions {
 public:
  void RequestReboot() override {}
  bool PlaySound(const std::string&, int) override { return true; }
};

constexpr uint8_t kTypes[] = {interlock::kLogin,         interlock::kReadVehicleSignal, interlock::kPlaySound,
                              interlock::kDoRecord,      interlock::kDownloadVideo,     interlock::kSpeedCorrection,
                              interlock::kCmdFaceId};

InterlockAPILEGACY* api = nullptr;

std::vector<uint8_t> Frame(uint8_t type, const uint8_t* body, size_t size) {
  std::vector<uint8_t> frame(interlock::kHeaderSize);
  std::memcpy(frame.data(), interlock::kStx, 4);
  frame[4] = type;
  bytecodec::PutBe32(frame.data() + 6, 4001);
  bytecodec::PutBe32(frame.data() + 10, 2001);
  bytecodec::PutBe32(frame.data() + 15, static_cast<uint32_t>(size + interlock::kEtxSize));
  frame.insert(frame.end(), body, body + size);
  frame.insert(frame.end(), interlock::kEtx, interlock::kEtx + interlock::kEtxSize);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = FuzzRoot::Make("interlock-request", {"/mnt/sdcard/NOR", "/tmp", "/etc"});
  std::ofstream(root + "/mnt/sdcard/NOR/x.mp4") << "video";
  std::ofstream(root + "/etc/secret") << "secret";
  static QuietNeighbours neighbours;
  Neighbours::Bind(&neighbours);
  if (!Singleton<SharedManager>::Instance()->Init()) std::abort();
  ConfigManager::Instance();
  api = new InterlockAPILEGACY(std::make_unique<SilentActions>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t type = kTypes[data[0] % sizeof(kTypes)];
  const std::vector<uint8_t> frame = Frame(type, data + 1, size - 1);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  // The client sends nothing more: a signal stream ends after its first reply.
  shutdown(pair[1], SHUT_WR);
  api->CallResHandler(type, frame.data(), static_cast<int>(frame.size()), pair[0]);
  close(pair[0]);

  std::vector<uint8_t> reply(8192);
  size_t got = 0;
  for (ssize_t n; (n = read(pair[1], reply.data() + got, reply.size() - got)) > 0;) got += static_cast<size_t>(n);
  close(pair[1]);
  if (got < interlock::kEmptyFrameSize) std::abort();
  const uint32_t length = bytecodec::GetBe32(reply.data() + 15);
  if (got != length + interlock::kHeaderSize || std::memcmp(reply.data() + got - 4, interlock::kEtx, 4) != 0) {
    std::abort();
  }
  if (type == interlock::kDownloadVideo) {
    const char* path = reinterpret_cast<const char*>(reply.data() + interlock::kHeaderSize + 4);
    if (strnlen(path, InterlockAPILEGACY::kFilePathSize) == InterlockAPILEGACY::kFilePathSize) std::abort();
    if (path[0] != '\0') {
      // The file lies on the card, however the request named it.
      char* card = realpath(PathRoot::Resolve("/mnt/sdcard").c_str(), nullptr);
      char* file = realpath(PathRoot::Resolve(path).c_str(), nullptr);
      const bool inside = card != nullptr && file != nullptr && std::strncmp(file, card, std::strlen(card)) == 0 &&
                          file[std::strlen(card)] == '/';
      std::free(card);
      std::free(file);
      if (!inside) std::abort();
    }
  }
  return 0;
}
