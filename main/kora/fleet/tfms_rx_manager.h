// TFMSRxManager (thread "TFMSRx"): the Teltonika link's port and receiver.
// It opens /dev/ttyS5 (raw, non-blocking) at the rate of the "FMSBaudrate"
// index, cuts frames out of the byte stream (TPacket: 0xAA 0x55, L, ...)
// and queues them whole for the dispatcher, at most 500 (the oldest makes
// room). CRCs are the dispatcher's to check.
//
// The port lock guards the descriptor while a frame is read and while the
// port is closed or reopened (the 0x82 rate change), so a read never uses
// a closed or reused descriptor.
#ifndef MAIN_KORA_FLEET_TFMS_RX_MANAGER_H_
#define MAIN_KORA_FLEET_TFMS_RX_MANAGER_H_

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>

#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/fleet/tframe_cutter.h"
#include "main/kora/fleet/tpacket.h"
#include "main/kora/fleet/tpacket_queue.h"

class TFMSRxManager : public DeviceThread, public Singleton<TFMSRxManager> {
 public:
  static constexpr const char* kPort = "/dev/ttyS5";
  static constexpr size_t kQueueLimit = 500;

  TFMSRxManager();
  ~TFMSRxManager() override;

  TFMSRxManager(const TFMSRxManager&) = delete;
  TFMSRxManager& operator=(const TFMSRxManager&) = delete;

  int OnCreate() override;
  void Run() override;
  // Stops and joins the thread (the port stays open until SerialClose or
  // the destructor).
  void Stop();

  // The line rate of an "FMSBaudrate" index (1 230400, 2 460800, 3 921600,
  // else 115200) and its name as logged ("B230400" ...).
  static speed_t RateFor(int index);
  static const char* RateName(int index);

  // Opens the port at the rate of `index` (closing the one open before);
  // the descriptor, or -1.
  int SerialOpen(int index);
  // The open descriptor or -1, read without the port lock: the reader holds
  // that lock while it waits for the line (up to 500 ms at a time), and the
  // event report ten times a second only asks whether the port is open.
  int GetSerialFd() const { return mOpenFd.load(); }
  void SerialClose();

  // One pass of the receiver: waits up to 500 ms for bytes, cuts one frame
  // and queues it. 1 when a frame was queued, 0 when the line was quiet,
  // -1 on a failure (no port, a broken or cut frame).
  int OnReadSerial();

  // The receive queue (oldest first): 1 and the frame, or 0 when empty.
  int getRecvMessage(TPacket* out);
  void inputRecvMessage(const char* data, int size);
  size_t QueuedFrames() const { return mQueue.Size(); }

 private:
  std::mutex mPortLock;
  UniqueFd mFd;
  std::atomic<int> mOpenFd{-1};  // mFd's number, set under mPortLock
  TPacketQueue mQueue{kQueueLimit};
  TFrameCutter mCutter;
  TPacket mFrame;
};

#endif  // MAIN_KORA_FLEET_TFMS_RX_MANAGER_H_
