// The guards against touching the host. The executor serves only when its
// IPC, PID, mount and network namespaces all differ from the host's, as
// recorded in KORA7_HOST_NS ("ipc:N pid:N mnt:N net:N") by the harness before
// it entered fresh ones; and before serving it drops the capabilities to set
// the clock, reboot, load modules and reach raw I/O from its bounding and
// inheritable sets, so no command it starts can gain them. The device's
// network configuration asks the same record (HostEffects).
#ifndef PLATFORM_HOST_NAMESPACES_H_
#define PLATFORM_HOST_NAMESPACES_H_

#include <map>
#include <string>

class HostNamespaces {
 public:
  // Namespace kind -> inode number, from a KORA7_HOST_NS text. Empty when
  // the text lacks any of ipc, pid, mnt, net or is malformed.
  static std::map<std::string, unsigned long> Parse(const char* recorded);
  // The current process's namespaces in the same form.
  static std::map<std::string, unsigned long> Current();
  // True when every one of the four differs from the recorded host's; else
  // false with the reason in `why`.
  static bool OutsideHost(const char* recorded, std::string* why);
  // Drops CAP_SYS_TIME, CAP_SYS_BOOT, CAP_SYS_MODULE and CAP_SYS_RAWIO.
  static bool DropHostCapabilities(std::string* why);
};

#endif  // PLATFORM_HOST_NAMESPACES_H_
