// The texts the Wi-Fi dongle's tools print and read, as DeviceWifi uses
// them: lsusb lines (which chip), /proc/net/wireless (the station's signal),
// an iwlist scan (the access point's channel), hostapd's configuration (its
// lines, and the Wi-Fi Direct name in it). Pure functions: a bad line is
// skipped and changes nothing.
#ifndef MAIN_KORA_NET_WIFI_DONGLE_TEXT_H_
#define MAIN_KORA_NET_WIFI_DONGLE_TEXT_H_

#include <array>
#include <optional>
#include <string>
#include <vector>

class WifiDongleText {
 public:
  // Dongle types.
  static constexpr int kNone = 0;
  static constexpr int kRtl8192cu = 1;
  static constexpr int kRtl8188eu = 2;
  static constexpr int kRtl8821cu = 3;
  static constexpr int kRtl8188fu = 4;
  static constexpr int kDefaultChannel = 6;
  static constexpr int kChannels = 11;

  // The type a line of lsusb names (a Realtek "bda" line: 8179/0179/4008
  // RTL8188EU, else 817 RTL8192CU, 811 RTL8821CU, 179 RTL8188FU), 0 for
  // any other line.
  static int DongleTypeOfLine(const std::string& line);
  // The last recognised line's type, 0 when none.
  static int DongleTypeOf(const std::vector<std::string>& lines);

  // From /proc/net/wireless: 2 good, 1 weak (quality below 11 or level
  // below -99), -1 when `ifname` has no readable line.
  static int SignalOf(const std::string& wireless, const std::string& ifname);

  struct ChannelLevel {
    int best = -100;
    int count = 0;
  };
  using ChannelTable = std::array<ChannelLevel, kChannels>;
  // The lines of "iwlist wlan0 scan | grep -E 'Channel|Quality'" folded
  // into the channel table (channels 1..11; others and unreadable lines
  // skipped).
  static ChannelTable ScanLevels(const std::vector<std::string>& lines);
  // The channel with the highest best level among those seen (equal
  // levels: the smaller count), or none.
  static std::optional<int> OptimalChannel(const ChannelTable& table);

  struct AccessPoint {
    std::string ifname;
    std::string ssid;
    std::string directName;
    std::string passphrase;
    std::string controlDir;  // ctrl_interface (a device path through the root)
    int type = kNone;
    int channel = kDefaultChannel;
    bool direct = false;
  };
  // hostapd's configuration, one line each.
  static std::vector<std::string> HostapdLines(const AccessPoint& ap);
  // The Wi-Fi Direct name in a configuration text: the last word holding
  // "DIRECT", from "DIRECT" on; "KORA7" when none.
  static std::string DirectNameOf(const std::string& configuration);
  // The chip's name for hostapd's device_name.
  static const char* DeviceName(int type);
};

#endif  // MAIN_KORA_NET_WIFI_DONGLE_TEXT_H_
