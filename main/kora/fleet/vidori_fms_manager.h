// VidoriFMSManager (thread "VidoriFMSTh"): the VodIvo back-end's position
// report: once a second a 31-byte frame '[' 'y' '1' on the fleet serial
// link (115200 baud): GPS fix, speed (with a 3-D fix), local date and time,
// latitude and longitude x 10000 (with a fix of 2 or more), a two's
// complement check of bytes 1 to 28 and '_'.
#ifndef MAIN_KORA_FLEET_VIDORI_FMS_MANAGER_H_
#define MAIN_KORA_FLEET_VIDORI_FMS_MANAGER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/fleet_reader.h"
#include "main/kora/fleet/serial_link.h"

class VidoriFMSManager : public DeviceThread, public Singleton<VidoriFMSManager>, public FleetReader {
 public:
  static constexpr size_t kFrameSize = 31;
  static constexpr std::chrono::seconds kPeriod{1};
  using Frame = std::array<uint8_t, kFrameSize>;

  explicit VidoriFMSManager(const Clock& clock = Clock::System());
  ~VidoriFMSManager() override;

  VidoriFMSManager(const VidoriFMSManager&) = delete;
  VidoriFMSManager& operator=(const VidoriFMSManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  int OnInit() override { return 0; }
  void OnDeInit() override {}
  void Run() override;
  // Stops the link and the thread. 1.
  virtual int Stop();

  // Nothing is read on this link: every byte is dropped.
  int OnReadSerial(const char*, unsigned) override { return 1; }

  static Frame PositionFrame(int fix, unsigned speed, const std::tm& local, double latitude, double longitude);
  // The frame of the board's values now.
  Frame CurrentFrame() const;

 private:
  const Clock& mClock;
  C11Mutex<std::mutex> mLoopLock{""};
  std::condition_variable mLoopCond;
  SerialLink mSerial;
};

#endif  // MAIN_KORA_FLEET_VIDORI_FMS_MANAGER_H_
