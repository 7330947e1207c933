// The socket on which the kernel's device events (uevents) arrive. On the
// box a NETLINK_KOBJECT_UEVENT socket bound to the kernel's groups; on the
// simulated board (a path root is set) a Unix datagram socket bound at
// <root>/run/kobject-uevent (mode 0600), to which peers send the kernel's
// records. Both are read the same way (recvmsg).
#ifndef PLATFORM_UEVENT_SOCKET_H_
#define PLATFORM_UEVENT_SOCKET_H_

class UeventSocket {
 public:
  static constexpr char kStandInPath[] = "/run/kobject-uevent";
  // Multicast groups of the kernel's events.
  static constexpr unsigned kGroups = 0x0F;

  // The bound socket, or -1 with errno set; `step` names the failing step
  // ("socket" or "bind").
  static int Open(const char** step);
};

#endif  // PLATFORM_UEVENT_SOCKET_H_
