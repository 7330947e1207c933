/*
 * Wraps the kernel's interface ioctls for the network manager. A net_nic carries the name, a
 * packet socket opened by net_open and the wanted address, mask and gateway; the set calls build
 * an ifreq or rtentry from it and issue it on that socket. net_nic_configure is the usual path:
 * flags up, a second's pause, then address and mask, then the gateway route, each step skipped
 * when its address fails net_validv4. The read calls (net_isup, net_get_ip and the conflict test
 * built on it) open their own short-lived socket instead of using nic->sock. net_ipconv turns
 * dotted text into the four bytes the structure holds.
 */
#include "main/kora/net/net_nic.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/base/unique_fd.h"
#include "platform/host_effects.h"

namespace {

constexpr int kMaxInterfaces = 10;

// The trailing arguments default to empty text, so a format with a single %s still receives an
// argument.
void Log(const char* format, const char* a = "", const char* b = "", const char* c = "") {
  DeviceDebug::Print(DeviceDebug::White, format, a, b, c);
}

// The request is zero-filled and carries only the name, which CopyText bounds to ifr_name.
ifreq Request(const char* name) {
  ifreq request{};
  CopyText(request.ifr_name, sizeof(request.ifr_name), name);
  return request;
}

// The bytes are copied as they stand, so ip[0] becomes the first octet, which is the network order
// sin_addr expects.
sockaddr_in Inet(const uint8_t address[4]) {
  sockaddr_in inet{};
  inet.sin_family = AF_INET;
  std::memcpy(&inet.sin_addr, address, 4);
  return inet;
}

void PutInet(sockaddr* target, const uint8_t address[4]) {
  const sockaddr_in inet = Inet(address);
  std::memcpy(target, &inet, sizeof(inet));
}

std::string Dotted(const uint8_t address[4]) {
  char text[kNetAddressTextSize];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return text;
}

// Changes reach the kernel only where they cannot touch the host.
bool MayConfigure(const char* name) {
  if (HostEffects::MayConfigureNetwork()) return true;
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                     "net : %s: configuration refused outside the board's own network namespace%s\n", name, "");
  return false;
}

int SetFlags(net_nic* nic, bool up) {
  if (!MayConfigure(nic->name)) return -1;
  ifreq request = Request(nic->name);
  // The current flags are read first, so only IFF_UP and IFF_RUNNING change and every other flag
  // is written back as it was; a socket of 0 or less is a closed nic.
  if (nic->sock <= 0 || ioctl(nic->sock, SIOCGIFFLAGS, &request) < 0) {
    Log("Failed to bring network up%s\n");
    return -1;
  }
  const short flags = IFF_UP | IFF_RUNNING;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | flags);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~flags);
  }
  return ioctl(nic->sock, SIOCSIFFLAGS, &request);
}

// One dotted part: digits only, 0..255.
bool ParsePart(const std::string& part, uint8_t* value) {
  // More than three characters is refused before conversion, so "0001" fails while "001" gives 1;
  // an empty part, as in "1..2", fails too.
  if (part.empty() || part.size() > 3) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  const long number = std::strtol(part.c_str(), nullptr, 10);
  if (number > 255) return false;
  *value = static_cast<uint8_t>(number);
  return true;
}

}  // namespace

int net_open(net_nic* nic) {
  // The socket serves only as a handle for the interface ioctls that follow; SOCK_CLOEXEC keeps it
  // out of programs the process starts.
  const int sock = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    const int error = errno;
    DeviceDebug::Print(DeviceDebug::White, "socket open fail. %s(%d)\n%s", std::strerror(error), error, "");
    return -1;
  }
  nic->sock = sock;
  return 0;
}

int net_close(net_nic* nic) {
  if (nic->sock >= 1) close(nic->sock);
  nic->sock = 0;
  return 0;
}

int net_isup(const char* name) {
  // Uses its own socket, closed by UniqueFd on return, so it works for an interface no net_nic has
  // opened.
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ifreq request = Request(name);
  if (!sock.valid() || ioctl(sock.get(), SIOCGIFFLAGS, &request) < 0) {
    Log("socket failed%s\n");
    return 0;
  }
  return (request.ifr_flags & IFF_UP) ? 1 : 0;
}

int net_up(net_nic* nic) { return SetFlags(nic, true); }
int net_down(net_nic* nic) { return SetFlags(nic, false); }

int net_setip_v4(net_nic* nic) {
  if (!MayConfigure(nic->name)) return -1;
  ifreq request = Request(nic->name);
  PutInet(&request.ifr_addr, nic->ip);
  // The address goes in before the mask: setting an address makes the kernel give it a default
  // mask, which the second ioctl then replaces.
  int result = ioctl(nic->sock, SIOCSIFADDR, &request);
  if (result < 0) {
    Log("Failed to set ipv4 address%s\n");
    return result;
  }
  // The same request is reused: ifr_netmask shares storage with ifr_addr, so the mask overwrites
  // the address bytes already sent.
  PutInet(&request.ifr_netmask, nic->mask);
  result = ioctl(nic->sock, SIOCSIFNETMASK, &request);
  if (result < 0) {
    Log("Failed to set ipv4 subnetmask%s\n");
    return result;
  }
  Log("net : %s add v4 IP %s NM %s\n", nic->name, Dotted(nic->ip).c_str(), Dotted(nic->mask).c_str());
  return 0;
}

int net_setgw_v4(net_nic* nic) {
  if (!MayConfigure(nic->name)) return -1;
  ifreq request = Request(nic->name);
  PutInet(&request.ifr_dstaddr, nic->gw);
  // A failure here is only logged; the default route is still added.
  if (ioctl(nic->sock, SIOCSIFDSTADDR, &request) < 0) Log("Failed to set gateway address%s\n");

  // rt_dev takes a writable name, hence the local copy.
  char device[IFNAMSIZ];
  CopyText(device, sizeof(device), nic->name);
  const uint8_t any[4] = {0, 0, 0, 0};
  rtentry route{};
  PutInet(&route.rt_dst, any);
  PutInet(&route.rt_genmask, any);
  PutInet(&route.rt_gateway, nic->gw);
  route.rt_flags = RTF_UP | RTF_GATEWAY;
  route.rt_metric = kNetDefaultRouteMetric;
  route.rt_dev = device;
  int result = ioctl(nic->sock, SIOCADDRT, &route);
  // The same route added again (a second configuration of the bridge):
  // it is there, which is what was asked.
  if (result < 0 && errno == EEXIST) result = 0;
  if (result < 0) {
    Log("Failed to set gateway route%s\n");
    return result;
  }
  Log("net : %s add v4 GW %s\n", nic->name, Dotted(nic->gw).c_str());
  return 0;
}

int net_nic_configure(net_nic* nic, const Clock& clock) {
  // The result of bringing the interface up is not checked; the address steps report their own
  // errors.
  net_up(nic);
  clock.SleepFor(std::chrono::seconds(1));
  // An invalid address or mask skips only this step: a valid gateway is still set, and the other
  // way round.
  if (net_validv4(nic->ip) && net_validv4(nic->mask)) {
    const int result = net_setip_v4(nic);
    if (result != 0) return result;
  }
  if (net_validv4(nic->gw)) return net_setgw_v4(nic);
  return 0;
}

int net_validv4(const uint8_t ip[4]) {
  switch (ip[0]) {
    case 0:
      return 0;
    case 127:
    case 224:
    case 240:
      return (ip[1] != 0 || ip[2] != 0) ? 1 : 0;
    case 169:
      return ip[1] == 254 ? 0 : 1;
    case 255:
      return (ip[1] == 255 && ip[2] == 255 && ip[3] == 255) ? 0 : 1;
    default:
      return 1;
  }
}

int net_ipconv(const char* text, uint8_t ip[4]) {
  std::memset(ip, 0, 4);
  if (text == nullptr || text[0] == '\0') return 0;
  uint8_t parts[4] = {0, 0, 0, 0};
  // At most 64 characters are looked at.
  const std::string dotted(text, strnlen(text, 64));
  size_t start = 0;
  // Example "192.168.1": the parts 192, 168 and 1 parse, then no dot follows and the loop stops,
  // leaving the fourth byte 0.
  for (int index = 0; index < 4; ++index) {
    const size_t dot = dotted.find('.', start);
    const std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!ParsePart(part, &parts[index])) {
      DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                         "net : invalid address text \"%.64s\"%s\n", text, "");
      return -1;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::memcpy(ip, parts, 4);
  return 0;
}

int net_get_ip(char* dst, const char* ifname) {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return -1;
  ifreq entries[kMaxInterfaces];
  ifconf list{};
  // At most kMaxInterfaces entries are asked for; the kernel reports in ifc_len the bytes it
  // filled, which is checked against the array before the entries are counted.
  list.ifc_len = sizeof(entries);
  list.ifc_req = entries;
  if (ioctl(sock.get(), SIOCGIFCONF, &list) < 0) return -1;
  if (list.ifc_len < 0 || static_cast<size_t>(list.ifc_len) > sizeof(entries)) return -1;
  const int count = list.ifc_len / static_cast<int>(sizeof(ifreq));
  for (int index = 0; index < count; ++index) {
    // When several entries carry the name, each readable address overwrites dst, so the last one
    // wins.
    if (std::strncmp(entries[index].ifr_name, ifname, IFNAMSIZ) != 0) continue;
    ifreq request = Request(ifname);
    if (ioctl(sock.get(), SIOCGIFADDR, &request) < 0) continue;
    sockaddr_in inet{};
    std::memcpy(&inet, &request.ifr_addr, sizeof(inet));
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &inet.sin_addr, text, sizeof(text)) != nullptr) CopyText(dst, kNetAddressTextSize, text);
  }
  return 0;
}

int net_mask_conflict_check(const char* const names[], int count) {
  uint8_t first[4] = {0, 0, 0, 0};
  for (int index = 0; index < count; ++index) {
    char text[kNetAddressTextSize] = {};
    uint8_t address[4] = {0, 0, 0, 0};
    // An interface without an address leaves `address` at 0.0.0.0.
    if (net_get_ip(text, names[index]) == 0 && text[0] != '\0') net_ipconv(text, address);
    if (index == 0) {
      std::memcpy(first, address, 4);
      // When the first interface has no address, nothing can conflict with it, so the test ends
      // with 0.
      if (first[0] == 0) return 0;
      continue;
    }
    if (address[0] != 0 && std::memcmp(first, address, 3) == 0) return 1;
  }
  return 0;
}
