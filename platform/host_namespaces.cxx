/*
 * Reads, compares and narrows the process's namespace and capability state. Parse turns the
 * recorded text into kind-to-inode pairs, and Current reads the same pairs from the /proc/self/ns
 * links. OutsideHost requires each of the four kinds to be readable now and to differ from the
 * record. DropHostCapabilities removes four capabilities from the bounding set, clears the ambient
 * set, and then clears the same four from the inheritable set through capget and capset.
 */
#include "platform/host_namespaces.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

constexpr const char* kKinds[] = {"ipc", "pid", "mnt", "net"};
constexpr int kHostCapabilities[] = {CAP_SYS_TIME, CAP_SYS_BOOT, CAP_SYS_MODULE, CAP_SYS_RAWIO};

bool ReadNumber(const std::string& text, unsigned long* value) {
  // Accepts only non-empty decimal text of at most 20 digits, so strtoul never sees a sign, spaces
  // or other characters.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtoul(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::map<std::string, unsigned long> HostNamespaces::Parse(const char* recorded) {
  std::map<std::string, unsigned long> result;
  if (recorded == nullptr) return result;
  std::istringstream in(recorded);
  std::string item;
  while (in >> item) {
    const size_t colon = item.find(':');
    unsigned long inode = 0;
    // A token without a colon, or with a non-numeric number, rejects the whole text. A repeated
    // kind keeps its last value.
    if (colon == std::string::npos || !ReadNumber(item.substr(colon + 1), &inode)) return {};
    result[item.substr(0, colon)] = inode;
  }
  // Extra kinds are allowed, but if any of the four is missing the result is empty.
  for (const char* kind : kKinds) {
    if (result.count(kind) == 0) return {};
  }
  return result;
}

std::map<std::string, unsigned long> HostNamespaces::Current() {
  std::map<std::string, unsigned long> result;
  for (const char* kind : kKinds) {
    char link[64] = {};
    const std::string path = std::string("/proc/self/ns/") + kind;
    const ssize_t length = readlink(path.c_str(), link, sizeof(link) - 1);
    // An unreadable link leaves the kind out, which OutsideHost then reports as unreadable.
    if (length <= 0) continue;
    // "ipc:[4026531839]"
    std::string digits;
    // Only the digits are kept; the kind name has none, so what remains is the bracketed inode.
    for (ssize_t i = 0; i < length; ++i) {
      if (link[i] >= '0' && link[i] <= '9') digits += link[i];
    }
    unsigned long inode = 0;
    if (ReadNumber(digits, &inode)) result[kind] = inode;
  }
  return result;
}

bool HostNamespaces::OutsideHost(const char* recorded, std::string* why) {
  const auto host = Parse(recorded);
  if (host.empty()) {
    *why = "KORA7_HOST_NS is missing or malformed (start it through sim/board/enter-namespaces)";
    return false;
  }
  const auto current = Current();
  for (const char* kind : kKinds) {
    const auto found = current.find(kind);
    if (found == current.end()) {
      *why = std::string("cannot read the ") + kind + " namespace";
      return false;
    }
    if (found->second == host.at(kind)) {
      *why = std::string("still in the host's ") + kind + " namespace";
      return false;
    }
  }
  return true;
}

bool HostNamespaces::DropHostCapabilities(std::string* why) {
  for (int capability : kHostCapabilities) {
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      *why = std::string("cannot drop a capability from the bounding set: ") + std::strerror(errno);
      return false;
    }
  }
  // Clears the ambient set so that none of the capabilities pass to started programs through it.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // Version 3 uses two data records of 32 capability bits each.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    *why = std::string("capget: ") + std::strerror(errno);
    return false;
  }
  for (int capability : kHostCapabilities) {
    // capability / 32 picks the record and capability % 32 picks the bit within it.
    const unsigned mask = 1u << (capability % 32);
    data[capability / 32].inheritable &= ~mask;
  }
  // Writes back the permitted and effective sets unchanged, with only the inheritable bits
  // narrowed.
  if (syscall(SYS_capset, &header, data) != 0) {
    *why = std::string("capset: ") + std::strerror(errno);
    return false;
  }
  return true;
}
