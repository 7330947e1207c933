/*
 * Interprets the text printed by the Wi-Fi tools and builds hostapd's configuration from it. Each
 * method is a stateless static function over strings: lsusb lines give a chip type, a
 * /proc/net/wireless line gives a signal class, and iwlist scan lines fold into a per-channel
 * table from which a channel is picked. The chip type and channel then shape the hostapd lines.
 */
#include "main/kora/net/wifi_dongle_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The number after `key` in `line` (sscanf's %d), when there is one.
std::optional<int> NumberAfter(const std::string& line, const char* key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  int value = 0;
  // Skips the key itself and reads the first integer after it, with leading spaces allowed:
  // "(Channel 6)" with key "Channel" gives 6.
  if (std::sscanf(line.c_str() + at + std::char_traits<char>::length(key), "%d", &value) != 1) return std::nullopt;
  return value;
}

}  // namespace

int WifiDongleText::DongleTypeOfLine(const std::string& line) {
  const std::string lower = Lower(line);
  // Matching is on any substring of the lowercased line, not only the USB ID.
  if (!Has(lower, "bda")) return kNone;
  // Order matters: "8179" also contains "817" and "179", so the RTL8188EU IDs are checked first;
  // "0bda:8176" then falls to "817", RTL8192CU.
  if (Has(lower, "8179") || Has(lower, "0179") || Has(lower, "4008")) return kRtl8188eu;
  if (Has(lower, "817")) return kRtl8192cu;
  if (Has(lower, "811")) return kRtl8821cu;
  if (Has(lower, "179")) return kRtl8188fu;
  return kNone;
}

int WifiDongleText::DongleTypeOf(const std::vector<std::string>& lines) {
  int type = kNone;
  for (const std::string& line : lines) {
    // Only recognised lines overwrite `type`, so the last recognised line wins.
    if (const int found = DongleTypeOfLine(line)) type = found;
  }
  return type;
}

int WifiDongleText::SignalOf(const std::string& wireless, const std::string& ifname) {
  std::istringstream in(wireless);
  const std::string key = ifname + ":";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    // "wlan0: 0000   55.  -45.  -256 ...": status, link quality, level.
    unsigned status = 0;
    int quality = 0;
    int level = 0;
    // For "wlan0: 0000   55.  -45.  -256" this reads status 0, quality 55, skips ". " and reads
    // level -45, giving 2.
    if (std::sscanf(line.c_str() + at + key.size(), " %x %d%*[. ] %d", &status, &quality, &level) != 3) return -1;
    // The first line holding "ifname:" decides; an unreadable one gives -1 without looking
    // further.
    return quality < 11 || level < -99 ? 1 : 2;
  }
  return -1;
}

WifiDongleText::ChannelTable WifiDongleText::ScanLevels(const std::vector<std::string>& lines) {
  ChannelTable table;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::optional<int> channel = NumberAfter(lines[i], "Channel");
    // A Channel line counts only when a line follows it; that next line must carry both Quality=
    // and Signal level=, otherwise it is skipped.
    if (!channel || *channel < 1 || *channel > kChannels || i + 1 >= lines.size()) continue;
    const std::string& next = lines[i + 1];
    const std::optional<int> quality = NumberAfter(next, "Quality=");
    const std::optional<int> level = NumberAfter(next, "Signal level=");
    if (!quality || !level) continue;
    ChannelLevel& entry = table[static_cast<size_t>(*channel - 1)];
    // best starts at -100, so a level of -100 or lower is never recorded, and count grows only
    // when the best level improves, not once per access point.
    if (*level > entry.best) {
      entry.best = *level;
      ++entry.count;
    }
  }
  return table;
}

std::optional<int> WifiDongleText::OptimalChannel(const ChannelTable& table) {
  std::optional<int> chosen;
  for (int channel = 1; channel <= kChannels; ++channel) {
    const ChannelLevel& entry = table[static_cast<size_t>(channel - 1)];
    if (entry.count == 0) continue;
    if (!chosen) {
      chosen = channel;
      continue;
    }
    const ChannelLevel& best = table[static_cast<size_t>(*chosen - 1)];
    // Ties on the best level go to the smaller count; a full tie keeps the lower channel.
    if (entry.best > best.best || (entry.best == best.best && entry.count < best.count)) chosen = channel;
  }
  return chosen;
}

const char* WifiDongleText::DeviceName(int type) {
  switch (type) {
    case kRtl8188eu: return "RTL8188EU";
    case kRtl8821cu: return "RTL8821CU";
    case kRtl8188fu: return "RTL8188FU";
    // kNone and any unknown type report RTL8192CU.
    default: return "RTL8192CU";
  }
}

std::vector<std::string> WifiDongleText::HostapdLines(const AccessPoint& ap) {
  std::vector<std::string> lines = {"ctrl_interface=" + ap.controlDir, "interface=" + ap.ifname};
  if (ap.direct) {
    lines.push_back("ssid=" + ap.directName);
    lines.push_back("uuid=12345678-9abc-def0-1234-56789abcdef0");
  } else {
    lines.push_back("ssid=" + ap.ssid);
  }
  // An RTL8821CU always gets channel 36 with hw_mode=a; every other chip uses ap.channel with
  // hw_mode=g.
  const bool fiveGhz = ap.type == kRtl8821cu;
  lines.push_back("channel=" + std::to_string(fiveGhz ? 36 : ap.channel));
  lines.push_back("wpa=2");
  lines.push_back("wpa_passphrase=" + ap.passphrase);
  lines.push_back("eap_server=1");
  lines.push_back("wps_state=2");
  lines.push_back(std::string("device_name=") + DeviceName(ap.type));
  for (const char* line : {"manufacturer=Realtek", "model_name=RTW_SOFTAP", "model_number=WLAN_CU",
                           "serial_number=12345", "device_type=6-0050F204-1", "os_version=01020300",
                           "driver=rtl871xdrv", "beacon_int=100"}) {
    lines.push_back(line);
  }
  lines.push_back(fiveGhz ? "hw_mode=a" : "hw_mode=g");
  for (const char* line : {"ieee80211n=1", "wme_enabled=1", "ht_capab=[SHORT-GI-20][SHORT-GI-40]",
                           "wpa_key_mgmt=WPA-PSK", "wpa_pairwise=CCMP", "max_num_sta=8", "wpa_group_rekey=86400"}) {
    lines.push_back(line);
  }
  return lines;
}

std::string WifiDongleText::DirectNameOf(const std::string& configuration) {
  std::string name = "KORA7";
  std::istringstream words(configuration);
  for (std::string word; words >> word;) {
    const size_t at = word.find("DIRECT");
    // Each later word holding "DIRECT" replaces the name: "ssid=DIRECT-ab" gives "DIRECT-ab".
    if (at != std::string::npos) name = word.substr(at);
  }
  return name;
}
