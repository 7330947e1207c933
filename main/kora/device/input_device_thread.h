// InputDeviceThread: the common loop of the board devices that read a Linux
// input device found by name (the buttons, the thermal sensor): poll the
// descriptor with the device's period, hand input to OnReceive, report an
// error event. A device that was not found keeps its descriptor at -1 and
// the loop only waits.
#ifndef MAIN_KORA_INPUT_DEVICE_THREAD_H_
#define MAIN_KORA_INPUT_DEVICE_THREAD_H_

#include <atomic>
#include <chrono>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_string.h"
#include "main/kora/base/device_thread.h"

class InputDeviceThread : public DeviceThread {
 public:
  ~InputDeviceThread() override;

  // DC_OpenInputDevice: the descriptor, or -1.
  int Open(DeviceString name);
  void Close();
  int GetHandle() const { return mFd; }

  void Run() override;
  // Reads and acts on what the descriptor holds.
  virtual void OnReceive() = 0;

 protected:
  // `source` names the device in its error lines.
  InputDeviceThread(const char* source, std::chrono::milliseconds period, const Clock& clock);

  int mFd = -1;

 private:
  const char* mSource;
  std::chrono::milliseconds mPeriod;
  const Clock& mClock;
  std::atomic<bool> mErrorLogged{false};
};

#endif  // MAIN_KORA_INPUT_DEVICE_THREAD_H_
