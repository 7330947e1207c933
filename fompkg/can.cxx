/*
 * Wraps one CanSocket for a looper thread. Opening runs its setup steps in order and closes the
 * socket again at the first failure. The atomic open flag is raised only after binding and lowered
 * before closing, so a reader on another thread sees true only while the socket is bound.
 */
#include "fompkg/can.h"

#include "main/kora/base/device_debug.h"

namespace fompkg {

constexpr char Can::kInterface[];

Can::Can() = default;

Can::~Can() = default;

int Can::OpenSocketCanRaw() {
  // Filters go in before binding; an empty mOpenFilters skips the filter step entirely.
  if (!mSocket.Open(kInterface) || mSocket.Mtu() < 0 ||
      (!mOpenFilters.empty() && !ApplyFilters(mOpenFilters)) || !mSocket.EnableFdFrames() || !mSocket.Bind()) {
    CloseSocket();
    return 0;
  }
  DeviceDebug::Print(DeviceDebug::Default, "CAN RAW SOCKET OPEN %d!!!!!!!!%s\n", mSocket.fd(), "");
  mSocketOpen.store(true, std::memory_order_release);
  return 1;
}

int Can::RecvSocketCanRaw(canfd_frame* frame) {
  const ssize_t size = mSocket.Receive(frame);
  // Errors and empty reads both give 0, so callers cannot tell them apart.
  return size > 0 ? static_cast<int>(size) : 0;
}

bool Can::SendSocketCanRaw(const void* record, size_t size) { return mSocket.Send(record, size); }

bool Can::ApplyFilters(const std::vector<can_filter>& filters) {
  return mSocket.SetFilters(filters.data(), filters.size());
}

void Can::CloseSocket() {
  mSocketOpen.store(false, std::memory_order_release);
  mSocket.Close();
}

void Can::OnDestroy() {
  requestExit();
  CloseSocket();
}

}  // namespace fompkg
