// fompkg::Can: a looper thread that owns one raw CAN socket on "can0"
// (platform/can_socket: the kernel's SocketCAN, or the simulated board's bus
// folder). Subclasses read frames in RecvSocketCanRaw when the looper sees
// the socket readable, and write with SendSocketCanRaw.
#ifndef FOMPKG_CAN_H_
#define FOMPKG_CAN_H_

#include <linux/can.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "main/kora/base/lthread.h"
#include "platform/can_socket.h"

namespace fompkg {

class Can : public android::vexar::LThread {
 public:
  static constexpr char kInterface[] = "can0";

  Can();
  ~Can() override;

  // Opens, filters (when `filters` is not empty), enables CAN FD frames and
  // binds the socket: 1 on success, 0 on failure (socket closed again).
  virtual int OpenSocketCanRaw();
  // Reads one frame from the socket into `frame`; its record size (16 or
  // 72), 0 when nothing came.
  virtual int RecvSocketCanRaw(canfd_frame* frame);

  // Writes one record (16-byte classic or 72-byte FD frame) whole.
  bool SendSocketCanRaw(const void* record, size_t size);
  // Whether the raw socket is open and bound. Safe from any thread (tests
  // and benchmarks wait on it while the looper opens and closes the socket).
  bool SocketOpen() const { return mSocketOpen.load(std::memory_order_acquire); }

 protected:
  // The raw socket's descriptor, -1 while closed; for the looper thread,
  // which alone opens and closes it.
  int SocketFd() const { return mSocket.fd(); }
  // The stop message: exit requested, socket closed.
  void OnDestroy();
  // Installs `filters` as the socket's receive filter.
  bool ApplyFilters(const std::vector<can_filter>& filters);
  void CloseSocket();

  std::vector<can_filter> mOpenFilters;

 private:
  CanSocket mSocket;
  std::atomic<bool> mSocketOpen{false};
};

}  // namespace fompkg

#endif  // FOMPKG_CAN_H_
