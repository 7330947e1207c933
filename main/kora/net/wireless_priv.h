// The driver's private requests of a wireless interface ("iwpriv"): the
// Wi-Fi Direct switches of the Realtek dongles ("p2p_set", "p2p_get").
// The command is looked up by name in the interface's table of private
// ioctls and its argument packed as the table declares (characters as the
// text, numbers as bytes or ints; sub-ioctls through their parent), as
// wireless-tools' iwpriv does. Character data the command returns comes
// back as a NUL-terminated text.
#ifndef MAIN_KORA_NET_WIRELESS_PRIV_H_
#define MAIN_KORA_NET_WIRELESS_PRIV_H_

#include <cstddef>
#include <vector>

// The wireless extensions' records (linux/wireless.h, which clashes with
// net/if.h: included by the implementation only).
struct iw_priv_args;
struct iwreq;

// What the requests need of the driver: its table and the ioctl itself.
class WirelessPrivDriver {
 public:
  virtual ~WirelessPrivDriver() = default;
  // The interface's private commands; false when it has none or cannot be
  // asked.
  virtual bool GetPrivInfo(const char* ifname, std::vector<iw_priv_args>* table) = 0;
  // Issues private ioctl `request`; 0 on success, -1 on failure.
  virtual int Ioctl(unsigned int request, iwreq* wrq) = 0;
};

// The kernel's wireless extensions through libiw's socket.
class LibiwPrivDriver : public WirelessPrivDriver {
 public:
  LibiwPrivDriver();
  ~LibiwPrivDriver() override;
  LibiwPrivDriver(const LibiwPrivDriver&) = delete;
  LibiwPrivDriver& operator=(const LibiwPrivDriver&) = delete;

  bool GetPrivInfo(const char* ifname, std::vector<iw_priv_args>* table) override;
  int Ioctl(unsigned int request, iwreq* wrq) override;

 private:
  int mSocket = -1;
};

// argv: {"iwpriv", interface, command[, argument]}. 0 on success (the
// command's text, if any, in `out` of `outSize` bytes), -1 on failure.
int iwpriv(int argc, const char* const* argv, char* out, size_t outSize, WirelessPrivDriver& driver);
// The same on the kernel's driver.
int iwpriv(int argc, const char* const* argv, char* out, size_t outSize);

#endif  // MAIN_KORA_NET_WIRELESS_PRIV_H_
