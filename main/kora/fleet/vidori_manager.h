// VidoriManager (thread "VodIvo"): the fleet back-end of "FMSFormat" 7. It
// reports to a VodIvo HTTP server through VidoriSendManager ("HanSendJin"):
// a JSON status message at the interval "vidori_send_time" chooses (or at
// once on statusNotify), and for drowsiness, yawning, a blocked camera and
// an absent driver a JSON event message with a JPEG snapshot. Its
// VidoriFMSManager ("VidoriFMSTh") writes the position frame on the fleet
// serial link once a second. Run starts both and Stop stops them.
//
// The warnings call makeSnapshot and statusNotify (through Neighbours) on
// their own thread: a snapshot is written at once and checked once, never
// waited for, so no alarm waits on this back-end.
#ifndef MAIN_KORA_VIDORI_MANAGER_H_
#define MAIN_KORA_VIDORI_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"

class VidoriManager : public DeviceThread, public Singleton<VidoriManager> {
 public:
  // Message kinds.
  static constexpr int kStatus = 0;
  static constexpr int kCritical = 1;
  static constexpr int kMajor = 2;

  explicit VidoriManager(const Clock& clock = Clock::System());
  ~VidoriManager() override;

  VidoriManager(const VidoriManager&) = delete;
  VidoriManager& operator=(const VidoriManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  int OnInit() override { return 0; }
  void OnDeInit() override {}
  void Run() override;
  // Stops this thread, the sender and the position reporter. 1.
  virtual int Stop();

  // The snapshot and message of a warning kind (SANPSHOT_TYPE): 0
  // drowsiness, 2 yawning, 6 camera blocked, 7 absence send an event;
  // 1, 3, 4, 5 a status message; others nothing. Needs Ethernet.
  void makeSnapshot(int kind);
  // With Ethernet: an immediate status message, 1; else 0.
  int statusNotify();
  // Builds the message of `kind` (the snapshot `path` for events) and
  // queues it.
  void MakeMsg(int kind, const char* path);
  // The JSON text of a message.
  std::string BuildJson(int kind, const char* path);

  // The status interval of a "vidori_send_time" index.
  static std::chrono::milliseconds Interval(int index);

 private:
  const char* DeviceStatus() const;

  const Clock& mClock;
  C11Mutex<std::mutex> mLoopLock{""};
  std::condition_variable mLoopCond;
  std::atomic<bool> mStatusRequested{false};
};

#endif  // MAIN_KORA_VIDORI_MANAGER_H_
