// Address texts of the settings (IP, NETMASK, GATEWAY) as the network
// manager converts them: any text gives four octets, and a text that is
// refused leaves 0.0.0.0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "main/kora/net/net_nic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  uint8_t ip[4] = {1, 1, 1, 1};
  const int result = net_ipconv(text.c_str(), ip);
  if (result != 0 && (ip[0] | ip[1] | ip[2] | ip[3]) != 0) abort();
  if (result != 0 && result != -1) abort();
  net_validv4(ip);
  return 0;
}
