// fompkg::DeviceMicom, the looper thread "DeviceMicom" of the CAN path: the
// Micom link on /dev/ttyVMS0 driven by the thread loop (one poll of 100 ms,
// then one handshake pass), its messages (0 shutdown, 1 reboot requested; 2
// sleep voltage; 3 time; 4 firmware update; 5, 6, 7 commands 11, 6, 13; the
// stop message closes the port and ends the loop) and the board's
// super-capacitor cut.
#ifndef FOMPKG_DEVICE_MICOM_H_
#define FOMPKG_DEVICE_MICOM_H_

#include <utils/Singleton.h>

#include <atomic>

#include "fompkg/micom.h"

namespace fompkg {

class DeviceMicom : public android::Singleton<DeviceMicom>, public Micom {
 public:
  enum Message {
    kMsgShutdown = 0,
    kMsgReboot = 1,
    kMsgSleepVoltage = 2,
    kMsgTime = 3,
    kMsgUpdate = 4,
    kMsgCommand11 = 5,
    kMsgCommandReboot = 6,
    kMsgCommandTransferReboot = 7,
  };
  static constexpr int kPollTimeoutMs = 100;
  // _IO('M', 12): the board driver cuts the super-capacitor supply.
  static constexpr unsigned kSuperCapOffRequest = 19724;

  DeviceMicom();
  DeviceMicom(const Clock& clock, MicomService& service);
  ~DeviceMicom() override;

  android::status_t readyToRun() override;
  bool threadLoop() override;
  void onEvent(int fd, int events, void* data) override;
  void onMessage(int what) override;

  // mpkgMicomRequestReboot: command 13 while a firmware transfer runs, else 6
  // (the transfer's flag is read from the caller's thread: a hint only).
  void Reboot();
  // mpkgSuperCapOff: the board driver's request, then `ms` of sleep.
  void SuperCapOff(int ms);
  // Posts (does not wait).
  void SendMessage(unsigned what);
  // True from the moment this run's looper takes messages until the loop
  // ends (a run's looper is a new one: a message sent before it exists
  // would wait in the last run's).
  bool Serving() const { return mServing.load(); }

 private:
  std::atomic<bool> mServing{false};
};

}  // namespace fompkg

#endif  // FOMPKG_DEVICE_MICOM_H_
