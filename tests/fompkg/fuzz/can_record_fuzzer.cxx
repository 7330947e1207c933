// The CAN link's record decoder under any settings block and any records a
// bus member may deliver: sizes other than the kernel's two, length bytes
// past the data, identifiers with flag bits, positions and bits anywhere.
// Nothing may read past a record or the eight data bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fompkg/device_can.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/fuzz_root.h"

namespace {

class QuietService : public VehicleLinkService {
 public:
  void SetDiagnosisFlag(uint32_t) override {}
  void RequestReboot() override {}
};

const size_t kSizes[] = {CAN_MTU, CANFD_MTU, 0, 1, 15, 17, 71, 73};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Make("can-record", {"/dev", "/tmp"});
  Singleton<SharedManager>::Instance()->Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(_CAN_DATA) + 1) return 0;
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  std::memcpy(&conf->CAN, data, sizeof(_CAN_DATA));
  conf->MAGIC = static_cast<int32_t>(fompkg::DeviceCan::kCalibSavedMagic);
  conf->Speed.Signal = data[sizeof(_CAN_DATA)] & 1;
  QuietService service;
  android::sp<fompkg::DeviceCan> device = new fompkg::DeviceCan(Clock::System(), service);
  size_t at = sizeof(_CAN_DATA) + 1;
  while (at < size) {
    const size_t recordSize = kSizes[data[at++] % (sizeof(kSizes) / sizeof(kSizes[0]))];
    const size_t available = size - at < recordSize ? size - at : recordSize;
    // The record in a buffer of exactly its size, so that a read past it
    // shows.
    std::vector<uint8_t> record(data + at, data + at + available);
    record.resize(recordSize);
    device->HandleRecord(record.data(), record.size());
    at += available;
    if (data[at - 1] == 0x5A) device->onTimeOut();
  }
  return 0;
}
