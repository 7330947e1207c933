// A raw CAN socket on one interface ("can0"). With the kernel's SocketCAN
// (AF_CAN available and the interface present) every call is the kernel's:
// socket, SIOCGIFINDEX, SIOCGIFMTU, CAN_RAW_FILTER, CAN_RAW_FD_FRAMES, bind,
// recvfrom and write. Otherwise, under a path root, the interface is the bus
// folder <root>/.board/can/<interface>/ (made by the simulated slcand): each
// member binds a Unix datagram socket there; a send delivers the kernel's
// record (16-byte can_frame or 72-byte canfd_frame) to every other member;
// filters and the FD-frames option apply on receive as the kernel applies
// them; the folder's "mtu" file says 16 (a classic adapter such as slcan) or
// 72 (CAN FD). A member keeps as many unread frames as the host queues for a
// datagram socket (net.unix.max_dgram_qlen, 10 by default); a frame sent to
// a member whose queue is full misses it, as a frame to a full kernel socket
// does.
#ifndef PLATFORM_CAN_SOCKET_H_
#define PLATFORM_CAN_SOCKET_H_

#include <linux/can.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "main/kora/base/unique_fd.h"

class CanSocket {
 public:
  static constexpr char kBusFolder[] = "/.board/can";
  static constexpr char kMemberPrefix[] = "member-";

  CanSocket() = default;
  ~CanSocket() { Close(); }
  CanSocket(const CanSocket&) = delete;
  CanSocket& operator=(const CanSocket&) = delete;

  // The raw socket and the interface's index. False (errno set) when no
  // socket can be made or no such interface exists.
  bool Open(const char* interface);
  // The interface's MTU: 16 (CAN_MTU) or 72 (CANFD_MTU); -1 on failure.
  int Mtu() const;
  // Receive only frames that pass one of `count` filters (count 0: none).
  bool SetFilters(const can_filter* filters, size_t count);
  bool EnableFdFrames();
  bool Bind();

  // One received record into `frame` (a classic frame fills its first 16
  // bytes); the record's size (CAN_MTU or CANFD_MTU), 0 when nothing is
  // waiting or a record was dropped (filtered, malformed), -1 on error.
  ssize_t Receive(canfd_frame* frame);
  // Writes one record of `size` bytes (CAN_MTU or CANFD_MTU) whole.
  bool Send(const void* record, size_t size);

  int fd() const { return mFd.get(); }
  bool IsOpen() const { return mFd.valid(); }
  bool IsStandIn() const { return mStandIn; }
  void Close();

  // The kernel's receive filter rule: a frame passes when (id & mask) equals
  // (filter id & mask) for one filter (CAN_INV_FILTER inverts one).
  static bool PassesFilters(canid_t id, const std::vector<can_filter>& filters);
  // Checks one record of the bus folder: its size and its length byte. False
  // for anything a kernel would never deliver.
  static bool ValidRecord(const unsigned char* bytes, size_t size);

 private:
  bool OpenStandIn(const char* interface);
  bool SendStandIn(const void* record, size_t size);

  UniqueFd mFd;
  bool mStandIn = false;
  std::string mInterface;
  int mIndex = 0;
  // Stand-in only: the bus folder, this member's path and the options the
  // kernel would keep for the socket.
  std::string mBus;
  std::string mMemberPath;
  std::vector<can_filter> mFilters{{0, 0}};
  bool mFdFrames = false;
};

#endif  // PLATFORM_CAN_SOCKET_H_
