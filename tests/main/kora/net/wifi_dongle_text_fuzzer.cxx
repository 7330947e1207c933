// The Wi-Fi dongle's tool texts as the device reads them (lsusb lines,
// /proc/net/wireless, an iwlist scan, hostapd's configuration words): any
// text is judged without harm and gives results in their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "main/kora/net/wifi_dongle_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const int type = WifiDongleText::DongleTypeOf(lines);
  if (type < WifiDongleText::kNone || type > WifiDongleText::kRtl8188fu) abort();
  const int signal = WifiDongleText::SignalOf(text, "wlan0");
  if (signal != -1 && signal != 1 && signal != 2) abort();
  const auto channel = WifiDongleText::OptimalChannel(WifiDongleText::ScanLevels(lines));
  if (channel && (*channel < 1 || *channel > WifiDongleText::kChannels)) abort();
  if (WifiDongleText::DirectNameOf(text).empty()) abort();
  return 0;
}
