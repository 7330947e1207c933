/*
 * Drives a USB Wi-Fi dongle almost entirely through shell commands. CheckDongleType reads the
 * dongle type from lsusb, and Start relies on it: Start loads the matching kernel module, then
 * brings up a bridged access point, a plain access point with its own DHCP server, a Wi-Fi Direct
 * access point, or a station joined through wpa_supplicant. Start records the mode, and Stop uses
 * it to decide which daemons to end before unloading the module. The hostapd and udhcpd
 * configuration files are rewritten from scratch on each setup. In station mode, CheckClientLink
 * is meant to be polled: mJoined, mWeakReadings and mDhcpCountdown carry its progress between
 * calls, and the notify callback fires only when the link state changes.
 */
#include "main/kora/net/device_wifi.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/net/net_process.h"
#include "main/kora/net/wifi_dongle_text.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/system/tools.h"
#include "platform/path_root.h"

namespace {

constexpr char kSourceName[] = "device_wifi";
constexpr char kWlan[] = "wlan0";
constexpr char kApAddress[] = "30.0.0.1";
constexpr char kAllStationsMark[] = "dot11RSNAStatsSTAAddress=";
// Waited after the access-point interface comes up, before the channel scan.
constexpr std::chrono::seconds kInterfaceSettle{5};
// The pause between channel scans that found no usable channel.
constexpr std::chrono::seconds kChannelRetry{1};
constexpr std::chrono::milliseconds kBridgeSettle{500};
constexpr std::chrono::milliseconds kJoinSettle{500};
constexpr std::chrono::seconds kDirectPushSettle{2};
constexpr std::chrono::milliseconds kDirectAcceptInterval{300};
constexpr std::chrono::seconds kDirectRestartSettle{1};

// Each entry is turned into shell commands: insmod takes `file` followed directly by `options` (so
// any options must begin with a space), rmmod takes `file`, and `name` is only used to check
// whether the module is already loaded.
struct DongleModule {
  const char* file;  // the kernel module
  const char* name;  // its folder under /sys/module
  const char* options;
};

// Types 1..4.
constexpr DongleModule kModules[] = {
    {"/kora7/modules/8192cu.ko", "8192cu", " rtw_power_mgnt=2"},
    {"/kora7/modules/8188eu.ko", "8188eu", ""},
    {"/kora7/modules/8821cu.ko", "8821cu", ""},
    {"/kora7/modules/8188fu.ko", "8188fu", ""},
};

// Maps dongle types 1 to 4 onto kModules; for example, type 3 gives the 8821cu entry. Any other
// type, including no dongle, gives null, and the module calls then do nothing.
const DongleModule* ModuleOf(int type) {
  if (type < 1 || type > 4) return nullptr;
  return &kModules[type - 1];
}

// Reads the whole file into `text`. Returns false only when the file cannot be opened, and `text`
// is then left untouched.
bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return true;
}

// Replaces `path` (a device path) with a file of `lines` readable by its
// owner only.
bool WriteLines(const char* path, const std::vector<std::string>& lines) {
  const std::string file = PathRoot::Resolve(path);
  // The old file is removed first so that O_EXCL creates a new file with mode 0600; if a file
  // reappears in between, open fails instead of writing into it.
  unlink(file.c_str());
  const UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    KORA_ERROR_LINE(kSourceName, "Couldn't open file named %s", path);
    return false;
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  size_t written = 0;
  // Keeps writing until all bytes are out, retries when a signal interrupts, and stops on an error
  // or a zero-byte write. Success needs the full length and a successful fsync. An empty `lines`
  // gives an empty file and true.
  while (written < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool complete = written == text.size() && fsync(fd.get()) == 0;
  if (!complete) KORA_ERROR_LINE(kSourceName, "Couldn't write file named %s", path);
  return complete;
}

}  // namespace

// A null `priv` is replaced in OnCreate with a LibiwPrivDriver, so every iwpriv call has a driver
// to use.
DeviceWifi::DeviceWifi(const Clock& clock, std::unique_ptr<WirelessPrivDriver> priv)
    : mClock(clock), mPriv(std::move(priv)) {
  OnCreate();
}

DeviceWifi::~DeviceWifi() = default;

int DeviceWifi::OnCreate() {
  SetClassname(kClassName);
  // The access-point passphrase is read once, here, and goes into every hostapd configuration this
  // object writes.
  mPassphrase = SecretSettings::WifiApPassphrase();
  if (!mPriv) mPriv = std::make_unique<LibiwPrivDriver>();
  return 0;
}

void DeviceWifi::OnDestroy() {
  // The callback is released before the bridge is taken down, so the teardown cannot report to it.
  SetNotifyCallback(nullptr);
  BridgeAP_Down();
}

std::string DeviceWifi::Tool(const char* name) const {
  // Resolves the tool's path and shell-quotes it so it can be placed directly into an Output
  // command line.
  return ShellQuote(PathRoot::Resolve(wifi_tool_dir() + name));
}

// Runs a printf-style command and returns its output lines. The result is empty when formatting
// fails, when the command would not fit in kCommandSize (it is then not run at all), or when the
// command returns non-zero.
std::vector<std::string> DeviceWifi::Output(const char* format, ...) {
  char command[DeviceRunner::kCommandSize];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(command, sizeof(command), format, args);
  va_end(args);
  std::vector<std::string> lines;
  if (length < 0 || static_cast<size_t>(length) >= sizeof(command)) return lines;
  DeviceRunner runner;
  if (runner.RunCommand(command) != 0) return lines;
  for (int index = 0; index < runner.GetResultLineCount(); ++index) {
    DeviceString line;
    if (runner.GetResultLine(index, line)) lines.emplace_back(line.c_str());
  }
  return lines;
}

void DeviceWifi::EndProcess(const char* name) { DC_KillByName(name, mClock); }

void DeviceWifi::EndUdhcpd() {
  std::ifstream pidFile(PathRoot::Resolve(kUdhcpdPid));
  long pid = 0;
  // The pid must be a number from 2 to 4194304, the largest pid Linux allows; otherwise nothing is
  // killed.
  if (!(pidFile >> pid) || pid <= 1 || pid > 4194304) return;
  // Only while that process is still a udhcpd (the kernel's process list).
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string program;
  // Compares only the base name of the first cmdline field: "/usr/sbin/udhcpd" gives "udhcpd".
  // When there is no slash, find_last_of returns npos, npos + 1 wraps to 0, and the whole field is
  // compared.
  if (!std::getline(cmdline, program, '\0') || program.substr(program.find_last_of('/') + 1) != "udhcpd") return;
  DeviceDebug::Print(DeviceDebug::White, "udhcpd: kill -15 %ld%s\n", pid, "");
  Output("kill -15 %ld", pid);
}

int DeviceWifi::CheckDongleType() {
  const int type = WifiDongleText::DongleTypeOf(Output("lsusb"));
  // mIfname is set only when a dongle is found; otherwise it keeps its earlier value.
  if (type != WifiDongleText::kNone) mIfname = kWlan;
  mDongleType = type;
  return type;
}

// Needs CheckDongleType first, because both the module and the setup path depend on mDongleType
// and mIfname. The setup results are ignored: mMode is recorded even when the setup failed, and
// Stop then tears down according to that mode.
void DeviceWifi::Start(int mode) {
  dongType(mDongleType);
  InsmodDriver();
  switch (mode) {
    case kBridgeAp: BridgeAP(); break;
    case kStation: CheckClientLink(); break;
    case kDirectAp: APSetup(true); break;
    default: APSetup(false); break;
  }
  if (mDongleType != WifiDongleText::kNone) {
    Notify(0);
  } else {
    DeviceDebug::Print(DeviceDebug::White, "WIFI Not Connected%s\n", "");
  }
  mMode = mode;
}

void DeviceWifi::Stop() {
  // A negative mMode means no Start is recorded, so only the module is unloaded. The plain
  // access-point mode also counts as `station` here, so it ends wpa_supplicant if that is running.
  if (mDongleType != WifiDongleText::kNone && mMode >= 0) {
    // Every access-point mode ends hostapd and udhcpd (the plain one
    // started them too); the station and Wi-Fi Direct end wpa_supplicant.
    const bool accessPoint = mMode != kStation;
    const bool station = mMode != kBridgeAp;
    if (accessPoint) {
      EndProcess("hostapd");
      EndUdhcpd();
    }
    if (station && is_start_wpa_supplicant()) stop_wpa_supplicant();
    if (accessPoint && !mIfname.empty()) Output("ifconfig %s down", ShellQuote(mIfname).c_str());
  }
  RmmodDriver();
  // Clearing mJoined makes the next station start join again from the beginning.
  mJoined = false;
}

int DeviceWifi::InsmodDriver() {
  const DongleModule* module = ModuleOf(mDongleType);
  if (module == nullptr) return -1;
  const std::string folder = PathRoot::Resolve(std::string(kModuleFolder) + "/" + module->name);
  struct stat info;
  // A folder under kModuleFolder means the module is already loaded, so insmod is skipped. The
  // insmod outcome is not checked; -1 is returned only for an unknown type.
  if (stat(folder.c_str(), &info) == 0) {
    DeviceDebug::Print(DeviceDebug::White, "[WLAN] ALREADY INSMODULE %s%s\n", module->name, "");
    return 0;
  }
  Output("insmod %s%s", ShellQuote(PathRoot::Resolve(module->file)).c_str(), module->options);
  return 0;
}

int DeviceWifi::RmmodDriver() {
  const DongleModule* module = ModuleOf(mDongleType);
  if (module == nullptr) {
    DeviceDebug::Print(DeviceDebug::White, "[WIFI]UNKNOWN TYPE%s\n", "");
    return -1;
  }
  Output("rmmod %s", ShellQuote(PathRoot::Resolve(module->file)).c_str());
  return 0;
}

void DeviceWifi::SetSSID(const char* suffix) {
  // A null suffix gives just "KORA22_S"; suffix "1A2B" gives "KORA22_S1A2B".
  mSsid.Format("KORA22_S%s", suffix != nullptr ? suffix : "");
  DeviceDebug::Print(DeviceDebug::White, "Device Set SSID %s%s\n", mSsid.c_str(), "");
}

void DeviceWifi::SetClientSSID(const DeviceString& ssid, const DeviceString& key) {
  mClientSsid = ssid;
  mClientKey = key;
}

int DeviceWifi::GetMacString(DeviceString& out) {
  const UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  ifreq request;
  std::memset(&request, 0, sizeof(request));
  std::strncpy(request.ifr_name, mIfname.c_str(), IFNAMSIZ - 1);
  const int result = ioctl(fd.get(), SIOCGIFHWADDR, &request);
  // An empty interface name is rejected here, after the ioctl, whose result is then ignored.
  if (mIfname.empty() || result < 0) return -2;
  const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  // `out` gets only the last two MAC bytes: 00:E0:4C:12:AB:CD gives "ABCD". The full
  // colon-separated address goes to the shared board data.
  out.Format("%02X%02X", mac[4], mac[5]);
  char full[32];
  std::snprintf(full, sizeof(full), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  if (SharedData* board = SharedManager::Board()) board->SetWifiMac(full);
  return 0;
}

int DeviceWifi::GetClientSignal() {
  std::string text;
  // -1 when there is no interface or the wireless status file cannot be read. CheckClientLink
  // counts only a value of 2 as a good signal.
  if (mIfname.empty() || !ReadText(PathRoot::Resolve(kWirelessStatus), &text)) return -1;
  return WifiDongleText::SignalOf(text, mIfname.c_str());
}

int DeviceWifi::CheckWifiQual() {
  // Rescans, and returns 1 only when the best channel differs from the stored one. The new channel
  // is kept for the next hostapd configuration; nothing is restarted here.
  const int channel = FindOptimalChannel();
  if (channel == mChannel) return 0;
  mChannel = channel;
  return 1;
}

int DeviceWifi::FindOptimalChannel() {
  for (int scan = 0; scan < kChannelScans; ++scan) {
    if (scan > 0) mClock.SleepFor(kChannelRetry);
    DeviceRunner runner;
    // If the scan command itself fails, the loop stops retrying and the default channel is used.
    if (runner.RunCommand("iwlist wlan0 scan | grep -E 'Channel|Quality'") != 0) break;
    std::vector<std::string> lines;
    for (int index = 0; index < runner.GetResultLineCount(); ++index) {
      DeviceString line;
      if (runner.GetResultLine(index, line)) lines.emplace_back(line.c_str());
    }
    const WifiDongleText::ChannelTable table = WifiDongleText::ScanLevels(lines);
    if (const std::optional<int> channel = WifiDongleText::OptimalChannel(table)) {
      DeviceDebug::Print(DeviceDebug::White, "Optimal WiFi Channel: %d with average signal level of %d dBm%s\n",
                         *channel, table[static_cast<size_t>(*channel - 1)].best, "");
      return *channel;
    }
    DeviceDebug::Print(DeviceDebug::White, "No optimal channel found.%s\n", "");
    DeviceDebug::Print(DeviceDebug::White, "Try WIFI Search after wait for 1 sec%s\n", "");
  }
  return WifiDongleText::kDefaultChannel;
}

int DeviceWifi::MakeHostAPD(bool direct) {
  DeviceString mac;
  // Building an access point needs the MAC; this call also publishes the MAC to the board data.
  if (GetMacString(mac) != 0) {
    KORA_ERROR_LINE(kSourceName, "WIFI MAC ADDRESS INVALID");
    return -1;
  }
  const std::string ifname = ShellQuote(mIfname);
  Output("sysctl -w net.ipv4.ip_forward=1");
  Output("iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE");
  Output("ifconfig %s %s netmask 255.255.255.0", ifname.c_str(), kApAddress);
  Output("ifconfig %s up", ifname.c_str());
  mClock.SleepFor(kInterfaceSettle);
  // The channel is scanned only on the first build for this object; later builds reuse mChannel,
  // which CheckWifiQual may have changed.
  if (!mChannelChosen) {
    mChannel = FindOptimalChannel();
    mChannelChosen = true;
  }
  WifiDongleText::AccessPoint ap;
  ap.ifname = mIfname;
  ap.ssid = mSsid;
  ap.directName = mDirectName;
  ap.passphrase = mPassphrase;
  ap.controlDir = PathRoot::Resolve(kHostapdControl);
  ap.type = mDongleType;
  ap.channel = mChannel;
  ap.direct = direct;
  return WriteLines(kHostapdConf, WifiDongleText::HostapdLines(ap)) ? 0 : -1;
}

void DeviceWifi::StartHostapd(bool verbose) {
  Output("%s%s -B %s", Tool("hostapd").c_str(), verbose ? " -dd" : "",
         ShellQuote(PathRoot::Resolve(kHostapdConf)).c_str());
}

int DeviceWifi::WriteUdhcpdConf() {
  // The lease range and the router option sit on the same /24 as kApAddress, and the pidfile is
  // the one EndUdhcpd reads to find the server.
  const std::vector<std::string> lines = {
      "start        30.0.0.101",
      "end          30.0.0.201",
      "interface    " + std::string(mIfname.c_str()),
      "lease_file   " + PathRoot::Resolve("/tmp/udhcpd.leases"),
      "pidfile      " + PathRoot::Resolve(kUdhcpdPid),
      "opt     dns     168.126.63.1 8.8.8.8",
      "option  subnet  255.255.255.0",
      "opt     router  30.0.0.1",
      std::string("option  domain  ") + kDnsDomain,
      "option  lease   3600",
  };
  return WriteLines(kUdhcpdConf, lines) ? 0 : -1;
}

// The order matters: MakeHostAPD configures the interface and writes the config, any old hostapd
// is ended before the new one starts, and DirectSetup reads the config just written. Failing to
// start hostapd or udhcpd does not change the result.
int DeviceWifi::APSetup(bool direct) {
  if (mIfname.empty()) return -1;
  if (MakeHostAPD(direct) != 0) return -1;
  EndProcess("hostapd");
  StartHostapd(false);
  if (WriteUdhcpdConf() != 0) return -1;
  Output("%s %s", Tool("udhcpd").c_str(), ShellQuote(PathRoot::Resolve(kUdhcpdConf)).c_str());
  if (direct) DirectSetup();
  return 0;
}

int DeviceWifi::BridgeAP() {
  if (mIfname.empty()) return -1;
  DeviceDebug::Print(DeviceDebug::White, "BridgeAP UP%s\n", "");
  if (MakeHostAPD(false) != 0) return -1;
  EndProcess("hostapd");
  // Uses the literal wlan0, which is the only value CheckDongleType ever assigns to mIfname.
  Output("brctl addif br0 wlan0");
  Output("ifconfig %s up", ShellQuote(mIfname).c_str());
  mClock.SleepFor(kBridgeSettle);
  // hostapd runs with debug output (-dd) only for the 8821cu and 8188fu dongle types.
  const bool verbose = mDongleType == WifiDongleText::kRtl8821cu || mDongleType == WifiDongleText::kRtl8188fu;
  StartHostapd(verbose);
  return 0;
}

void DeviceWifi::BridgeAP_Down() {
  DeviceDebug::Print(DeviceDebug::White, "BridgeAP_Down%s\n", "");
  // hostapd is ended even when no interface name is known; the bridge and interface commands need
  // one.
  EndProcess("hostapd");
  if (mIfname.empty()) return;
  const std::string ifname = ShellQuote(mIfname);
  Output("brctl delif br0 %s", ifname.c_str());
  Output("ifconfig %s down", ifname.c_str());
}

int DeviceWifi::iwpriv(const char* command, const char* argument, char* out, size_t outSize) {
  const char* argv[] = {"iwpriv", kWlan, command, argument};
  // Builds a command-line-style argv for the wlan0 interface: argc is 4 with an argument and 3
  // without. Output goes into `out` through the injected driver.
  return ::iwpriv(argument != nullptr ? 4 : 3, argv, out, outSize, *mPriv);
}

int DeviceWifi::DirectSetup() {
  std::string configuration;
  // Returns -3 when the hostapd config cannot be read, because the Direct device name is taken
  // from it. The individual iwpriv results are ignored.
  if (!ReadText(PathRoot::Resolve(kHostapdConf), &configuration)) return -3;
  const std::string name = WifiDongleText::DirectNameOf(configuration);
  iwpriv("p2p_set", "enable=3");
  iwpriv("p2p_set", ("setDN=" + name).c_str());
  iwpriv("p2p_set", "got_wpsinfo=3");
  iwpriv("p2p_set", "intent=15");
  Output("%s wps_pbc", Tool("hostapd_cli").c_str());
  return 0;
}

void DeviceWifi::CheckDirectWifi() {
  char status[128] = {};
  if (iwpriv("p2p_get", "status", status, sizeof(status)) != 0) return;
  const std::string answer(status);
  // The "08" test is made first, so a status containing both "08" and "00" takes this branch.
  if (answer.find("08") != std::string::npos) {
    // A peer asks to connect: press the button again and wait for it.
    iwpriv("p2p_set", "got_wpsinfo=3");
    Output("%s wps_pbc", Tool("hostapd_cli").c_str());
    mClock.SleepFor(kDirectPushSettle);
    // Waits at most kDirectAcceptChecks rounds, 300 ms apart, for hostapd_cli all_sta to list a
    // station. The method returns whether or not one appears.
    for (int check = 1; check <= kDirectAcceptChecks; ++check) {
      DeviceDebug::Print(DeviceDebug::White, "wait accept...(%d)%s\n", check, "");
      bool accepted = false;
      for (const std::string& line : Output("%s all_sta", Tool("hostapd_cli").c_str())) {
        if (line.find(kAllStationsMark) != std::string::npos) accepted = true;
      }
      if (accepted) break;
      mClock.SleepFor(kDirectAcceptInterval);
    }
  } else if (answer.find("00") != std::string::npos) {
    DeviceDebug::Print(DeviceDebug::White, "[WIFI-DIRECT] DIRECT ON, AGAIN%s\n", "");
    DirectSetup();
    mClock.SleepFor(kDirectRestartSettle);
  }
}

int DeviceWifi::ClientSetup() {
  // Returns 0 when there is nothing to join or any wpa_supplicant step fails (each step reports
  // success as 2), and 1 once the network has been selected.
  if (mIfname.empty() || mClientSsid.empty()) return 0;
  if (mJoined) return 1;
  const char* ifname = mIfname.c_str();
  if (!is_start_wpa_supplicant()) start_wpa_supplicant(ifname);
  mNetworkId = -1;
  if (ap_scan(ifname, 1) != 2) return 0;
  const int id = add_network(ifname);
  if (id < 0) return 0;
  // The id is kept so that CheckClientLink can remove the network after a DHCP failure.
  mNetworkId = id;
  if (set_network_ssid(ifname, id, mClientSsid) != 2) return 0;
  if (set_network_psk(ifname, id, mClientKey) != 2) return 0;
  if (select_network(ifname, id) != 2) return 0;
  mJoined = true;
  mClock.SleepFor(kJoinSettle);
  return 1;
}

void DeviceWifi::SetLinkState(int state) {
  // Repeated states are dropped, so the callback sees only changes.
  if (state == mLinkState) return;
  mLinkState = state;
  Notify(state);
}

void DeviceWifi::CheckClientLink() {
  if (!mJoined) {
    if (ClientSetup() == 0) {
      SetLinkState(kLinkNotConnected);
      return;
    }
    // A new join starts the countdown at kDhcpCountdownStart, so the next good reading, in this
    // same call, exceeds it and starts DHCP at once.
    mDhcpCountdown = kDhcpCountdownStart;
  }
  if (GetClientSignal() != 2) {
    // Weak readings are tolerated up to kWeakReadingsTolerated in a row without a state change.
    // The counter is not reset after that, so each further weak reading reports not connected at
    // once.
    if (mWeakReadings < kWeakReadingsTolerated) {
      ++mWeakReadings;
      return;
    }
    // After the signal is lost, the countdown restarts from 1, so DHCP runs again only on the
    // kDhcpCountdownStart-th good reading that follows.
    mDhcpCountdown = 1;
    SetLinkState(kLinkNotConnected);
    return;
  }
  mWeakReadings = 0;
  if (mDhcpCountdown != 0 && ++mDhcpCountdown > kDhcpCountdownStart) {
    const char* ifname = mIfname.c_str();
    if (is_start_udhcpc(ifname)) stop_udhcpc(ifname);
    if (start_udhcpc(ifname) == 2) {
      mDhcpCountdown = 0;
      Output("route del default gw 192.168.100.1");
      Output("sysctl -w net.ipv4.ip_forward=1");
      Output("iptables -t nat -A POSTROUTING -o wlan0 -j MASQUERADE");
    } else {
      // On a DHCP failure the network is dropped and mJoined is cleared; the countdown stays
      // non-zero, so this call reports not connected and the next call joins again.
      remove_network(ifname, mNetworkId);
      mJoined = false;
    }
  }
  SetLinkState(mDhcpCountdown != 0 ? kLinkNotConnected : kLinkConnected);
}
