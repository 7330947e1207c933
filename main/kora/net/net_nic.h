// The small interface library of the network manager (and of the Wi-Fi
// supervision): interface flags, IPv4 addresses, the default route and the
// address-conflict test, through the kernel's interface ioctls.
//
// Every call that changes flags, addresses or routes first asks
// HostEffects::MayConfigureNetwork(): under a path root outside a network
// namespace of its own it is refused (logged, -1), so a test can never
// reconfigure the host. 0 is success unless said otherwise.
#ifndef MAIN_KORA_NET_NET_NIC_H_
#define MAIN_KORA_NET_NET_NIC_H_

#include <cstddef>
#include <cstdint>

#include "main/kora/base/clock.h"

// One interface, zero-filled before use.
struct net_nic {
  char name[256];  // "eth0", "br0"; at most 15 characters reach the kernel
  int sock;        // the packet socket of net_open; 0 when closed
  uint8_t ip[4];   // first octet first
  uint8_t mask[4];
  uint8_t gw[4];
};
static_assert(sizeof(net_nic) == 272, "net_nic layout");
static_assert(offsetof(net_nic, sock) == 256, "net_nic layout");
static_assert(offsetof(net_nic, ip) == 260, "net_nic layout");
static_assert(offsetof(net_nic, mask) == 264, "net_nic layout");
static_assert(offsetof(net_nic, gw) == 268, "net_nic layout");

// The text form of an address ("255.255.255.255" and its terminator).
constexpr size_t kNetAddressTextSize = 16;
// The metric of the default route that net_setgw_v4 adds (the kernel shows
// it one lower, as "metric 20").
constexpr short kNetDefaultRouteMetric = 21;

// Opens the packet socket into nic->sock; -1 (logged) on failure.
int net_open(net_nic* nic);
// Closes nic->sock when it is 1 or more and sets it to 0.
int net_close(net_nic* nic);
// The IFF_UP bit of `name` (1/0); 0 when it cannot be read.
int net_isup(const char* name);
// Sets (up) or clears (down) IFF_UP and IFF_RUNNING.
int net_up(net_nic* nic);
int net_down(net_nic* nic);
// Sets the address and the mask.
int net_setip_v4(net_nic* nic);
// Sets the destination address and adds the default route via nic->gw
// (metric 21). An identical default route already there counts as added.
int net_setgw_v4(net_nic* nic);
// Up, one second's wait (on `clock`), then address and mask when both are
// valid, then the gateway when it is valid.
int net_nic_configure(net_nic* nic, const Clock& clock = Clock::System());
// 1 when `ip` may be an interface's address, 0 otherwise.
int net_validv4(const uint8_t ip[4]);
// Converts a dotted text of up to four decimal parts ("1.2.3" gives
// 1.2.3.0; "" gives 0.0.0.0). A part that is no number or lies outside
// 0..255 gives 0.0.0.0 (logged). Returns 0, or -1 for such a text.
int net_ipconv(const char* text, uint8_t ip[4]);
// The IPv4 address of `ifname` as text into `dst` (kNetAddressTextSize
// bytes). 0 when the interface list was read (dst untouched when the name
// is not in it), -1 on failure.
int net_get_ip(char* dst, const char* ifname);
// 1 when the first interface and a later one both have an address (first
// octet non-zero) in the same /24 network, else 0.
int net_mask_conflict_check(const char* const names[], int count);

#endif  // MAIN_KORA_NET_NET_NIC_H_
