// The Wi-Fi dongle's tool texts: lsusb lines, /proc/net/wireless, an iwlist
// scan and hostapd's configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/kora/net/wifi_dongle_text.h"

namespace {

using Text = WifiDongleText;

TEST(WifiDongleTextTest, LsusbLinesNameTheChip) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Bus 001 Device 003: ID 0bda:8179 Realtek Semiconductor Corp. RTL8188EUS", Text::kRtl8188eu},
      {"Bus 001 Device 003: ID 0bda:0179 Realtek", Text::kRtl8188eu},
      {"Bus 001 Device 003: ID 0BDA:4008", Text::kRtl8188eu},
      {"Bus 001 Device 004: ID 0bda:8176 Realtek RTL8188CUS", Text::kRtl8192cu},
      {"Bus 001 Device 004: ID 0bda:8112 Realtek", Text::kRtl8821cu},
      {"Bus 001 Device 004: ID 0bda:f179 Realtek RTL8188FTV", Text::kRtl8188fu},
      {"Bus 001 Device 005: ID 148f:8179 Ralink", Text::kNone},
      {"Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub", Text::kNone},
      {"", Text::kNone},
  };
  // The vendor:product pair after "ID" decides the chip. "0BDA" matches like "0bda", while product
  // 8179 under vendor 148f gives kNone.
  for (const auto& [line, type] : cases) EXPECT_EQ(Text::DongleTypeOfLine(line), type) << line;
  // With two Realtek lines, 8176 then f179, the answer is kRtl8188fu, the chip of the f179 line.
  // Non-Realtek lines do not change it.
  EXPECT_EQ(Text::DongleTypeOf({"ID 0bda:8176", "ID 1d6b:0002", "ID 0bda:f179", "ID 1d6b:0003"}), Text::kRtl8188fu);
  EXPECT_EQ(Text::DongleTypeOf({}), Text::kNone);
}

TEST(WifiDongleTextTest, TheStationSignalFromProcNetWireless) {
  const std::string header =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
  const std::vector<std::tuple<std::string, int>> cases = {
      {header + " wlan0: 0000   55.  -45.  -256        0      0      0      0      0        0\n", 2},
      {header + " wlan0: 0000   10.  -45.  -256        0      0      0      0      0        0\n", 1},
      {header + " wlan0: 0000   70.  -100.  -256       0      0      0      0      0        0\n", 1},
      {header + " wlan0: 0000   11.  -99.  -256        0      0      0      0      0        0\n", 2},
      {header + "  eth0: 0000   55.  -45.  -256        0      0      0      0      0        0\n", -1},
      {header + " wlan0: zz\n", -1},
      {"", -1},
  };
  // The result is read from the wlan0 row's link and level columns. A text with only eth0,
  // unreadable numbers or nothing at all gives -1.
  for (const auto& [text, signal] : cases) EXPECT_EQ(Text::SignalOf(text, "wlan0"), signal) << text;
}

TEST(WifiDongleTextTest, TheChannelWithTheStrongestNetwork) {
  const std::vector<std::string> scan = {
      "                    Channel:1", "                    Frequency:2.412 GHz (Channel 1)",
      "                    Quality=40/100  Signal level=-70/100",
      "                    Frequency:2.437 GHz (Channel 6)", "                    Quality=70/100  Signal level=-40/100",
      "                    Frequency:2.462 GHz (Channel 11)", "                    Quality=60/100  Signal level=-40/100",
      "                    Frequency:2.462 GHz (Channel 11)", "                    Quality=20/100  Signal level=-80/100",
      "                    Frequency:2.472 GHz (Channel 13)", "                    Quality=90/100  Signal level=-10/100",
      "                    Frequency:2.437 GHz (Channel 6)", "                    Quality=70/100  Signal level=-30/100",
  };
  const Text::ChannelTable table = Text::ScanLevels(scan);
  // Table index n is channel n + 1, so table[5] is channel 6. Its two sightings at -40 and -30
  // leave best at the stronger -30.
  EXPECT_EQ(table[5].best, -30);
  EXPECT_EQ(table[5].count, 2);
  // table[10] is channel 11, whose recorded best is -40, the stronger of -40 and -80.
  EXPECT_EQ(table[10].best, -40);
  EXPECT_EQ(table[10].count, 1);
  EXPECT_EQ(Text::OptimalChannel(table), 6);
  // Equal levels: the channel seen fewer times.
  Text::ChannelTable tie;
  tie[2] = {-50, 3};
  tie[8] = {-50, 1};
  // Both channels are at -50. Index 8, seen once, beats index 2, seen 3 times, and index 8 + 1
  // gives channel 9.
  EXPECT_EQ(Text::OptimalChannel(tie), 9);
  // Nothing readable: no choice (the caller scans again, then takes 6).
  EXPECT_EQ(Text::OptimalChannel(Text::ScanLevels({"no Channel lines", "Quality=", "Channel 99"})), std::nullopt);
}

TEST(WifiDongleTextTest, HostapdConfigurationsLineForLine) {
  Text::AccessPoint ap;
  ap.ifname = "wlan0";
  ap.ssid = "KORA22_S0123";
  ap.directName = "DIRECT-KORA22_";
  ap.passphrase = "secret-phrase";
  ap.controlDir = "/tmp/hostapd";
  ap.type = Text::kRtl8188eu;
  ap.channel = 11;
  const std::vector<std::string> tail = {
      "manufacturer=Realtek", "model_name=RTW_SOFTAP", "model_number=WLAN_CU", "serial_number=12345",
      "device_type=6-0050F204-1", "os_version=01020300", "driver=rtl871xdrv", "beacon_int=100"};
  const std::vector<std::string> end = {"ieee80211n=1", "wme_enabled=1", "ht_capab=[SHORT-GI-20][SHORT-GI-40]",
                                        "wpa_key_mgmt=WPA-PSK", "wpa_pairwise=CCMP", "max_num_sta=8",
                                        "wpa_group_rekey=86400"};
  // The expected file is the given head, then device_name, the fixed tail, the hw_mode line and
  // the fixed end, in that order.
  const auto expected = [&](std::vector<std::string> head, const char* device, const char* mode) {
    head.push_back(std::string("device_name=") + device);
    head.insert(head.end(), tail.begin(), tail.end());
    head.push_back(mode);
    head.insert(head.end(), end.begin(), end.end());
    return head;
  };
  EXPECT_EQ(Text::HostapdLines(ap),
            expected({"ctrl_interface=/tmp/hostapd", "interface=wlan0", "ssid=KORA22_S0123", "channel=11", "wpa=2",
                      "wpa_passphrase=secret-phrase", "eap_server=1", "wps_state=2"},
                     "RTL8188EU", "hw_mode=g"));
  ap.type = Text::kRtl8821cu;
  // For kRtl8821cu the channel line says 36 and the mode is "a" even though ap.channel is still
  // 11.
  EXPECT_EQ(Text::HostapdLines(ap),
            expected({"ctrl_interface=/tmp/hostapd", "interface=wlan0", "ssid=KORA22_S0123", "channel=36", "wpa=2",
                      "wpa_passphrase=secret-phrase", "eap_server=1", "wps_state=2"},
                     "RTL8821CU", "hw_mode=a"));
  ap.type = Text::kRtl8192cu;
  ap.direct = true;
  // With direct set, the ssid becomes directName and a uuid line follows it. Everything else keeps
  // its order.
  EXPECT_EQ(Text::HostapdLines(ap),
            expected({"ctrl_interface=/tmp/hostapd", "interface=wlan0", "ssid=DIRECT-KORA22_",
                      "uuid=12345678-9abc-def0-1234-56789abcdef0", "channel=11", "wpa=2",
                      "wpa_passphrase=secret-phrase", "eap_server=1", "wps_state=2"},
                     "RTL8192CU", "hw_mode=g"));
}

TEST(WifiDongleTextTest, TheDirectNameIsTheLastDirectWord) {
  // The name is the last word that starts with "DIRECT-", anywhere in a line, ending at a space.
  EXPECT_EQ(Text::DirectNameOf("interface=wlan0\nssid=DIRECT-KORA22_\nuuid=1\n"), "DIRECT-KORA22_");
  EXPECT_EQ(Text::DirectNameOf("ssid=DIRECT-a\nx=DIRECT-b c\n"), "DIRECT-b");
  // With no such word, including on empty text, the answer is "KORA7".
  EXPECT_EQ(Text::DirectNameOf("ssid=KORA22_S1\n"), "KORA7");
  EXPECT_EQ(Text::DirectNameOf(""), "KORA7");
}

}  // namespace
