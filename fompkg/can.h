// fompkg::Can: a looper thread that owns one raw CAN socket on "can0"
// (platform/can_socket: the kernel's SocketCAN, or the simulated board's bus
// folder). Subclasses read frames in RecvSocketCanRaw when the looper sees
// the socket readable, and write with SendSocketCanRaw.
#ifndef FOMPKG_CAN_H_
#define FOMPKG_CAN_H_

#include <linux/can.h>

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
  // The raw socket's descriptor, -1 while closed.
  int SocketFd() const { return mSocket.fd(); }

 protected:
  // The stop message: exit requested, socket closed.
  void OnDestroy();
  // Installs `filters` as the socket's receive filter.
  bool ApplyFilters(const std::vector<can_filter>& filters);
  void CloseSocket() { mSocket.Close(); }

  std::vector<can_filter> mOpenFilters;

 private:
  CanSocket mSocket;
};

}  // namespace fompkg

#endif  // FOMPKG_CAN_H_
