// DeviceWifi ("device_wifi"): the USB Wi-Fi dongle. Recognises the chip
// (lsusb), loads its kernel module, and runs wlan0 as an access point
// bridged to br0 (mode 0), a station joining a configured network (1), an
// access point with its own DHCP server and NAT and Wi-Fi Direct (2), or the
// plain access point (any other mode). Every outside program runs through
// the command runner, each path through the path root and each outside
// text quoted; waits go on the Clock it is given.
//
// Used from one thread (the Wi-Fi module manager's, or the factory test's);
// only Stop may come from another while that thread waits.
#ifndef MAIN_KORA_NET_DEVICE_WIFI_H_
#define MAIN_KORA_NET_DEVICE_WIFI_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_object.h"
#include "main/kora/base/device_string.h"
#include "main/kora/net/wireless_priv.h"

class DeviceWifi : public DeviceObject {
 public:
  static constexpr const char* kClassName = "device_wifi";
  // Modes of Start.
  static constexpr int kBridgeAp = 0;
  static constexpr int kStation = 1;
  static constexpr int kDirectAp = 2;
  // Station link states (and the notifications of their changes).
  static constexpr int kLinkConnected = 1;
  static constexpr int kLinkNotConnected = 2;
  static constexpr int kDhcpCountdownStart = 5;
  static constexpr int kWeakReadingsTolerated = 2;
  static constexpr int kChannelScans = 4;
  static constexpr int kDirectAcceptChecks = 19;

  static constexpr const char* kHostapdConf = "/tmp/hostapd.conf";
  static constexpr const char* kHostapdControl = "/tmp/hostapd";
  static constexpr const char* kUdhcpdConf = "/tmp/udhcpd.conf";
  static constexpr const char* kUdhcpdPid = "/tmp/udhcpd.pid";
  static constexpr const char* kWirelessStatus = "/proc/net/wireless";
  static constexpr const char* kModuleFolder = "/sys/module";
  static constexpr const char* kDnsDomain = "local";

  // `priv` serves the private driver requests (null: the kernel's).
  explicit DeviceWifi(const Clock& clock = Clock::System(), std::unique_ptr<WirelessPrivDriver> priv = nullptr);
  ~DeviceWifi() override;

  DeviceWifi(const DeviceWifi&) = delete;
  DeviceWifi& operator=(const DeviceWifi&) = delete;

  int OnCreate() override;
  // Releases the notification callback, then takes the bridge down.
  void OnDestroy() override;

  // The chip named by lsusb (0 none, 1..4 WifiDongleText's types).
  int CheckDongleType();
  void Start(int mode);
  // Ends what the last Start began and removes the driver.
  void Stop();
  int InsmodDriver();
  int RmmodDriver();
  // The access point's name: "KORA22_S" + suffix.
  void SetSSID(const char* suffix);
  void SetClientSSID(const DeviceString& ssid, const DeviceString& key);
  // The MAC address's last two bytes as "%02X%02X" (the whole address to
  // the board). 0, -1 without a socket, -2 when the interface has none.
  int GetMacString(DeviceString& out);
  // 2 good, 1 weak, -1 no reading.
  int GetClientSignal();
  // 1 when a new scan picked another channel (now stored), else 0.
  int CheckWifiQual();
  int FindOptimalChannel();
  // Writes the access point's hostapd configuration (0600), complete and
  // closed before any hostapd starts on it. 0 or -1.
  int MakeHostAPD(bool direct);
  int APSetup(bool direct);
  int BridgeAP();
  void BridgeAP_Down();
  int DirectSetup();
  void CheckDirectWifi();
  // A private driver request on wlan0 (the command's text in `out`).
  int iwpriv(const char* command, const char* argument, char* out = nullptr, size_t outSize = 0);
  int ClientSetup();
  void CheckClientLink();

  int GetDongleType() const { return mDongleType; }
  const DeviceString& GetSSID() const { return mSsid; }
  const DeviceString& GetIfname() const { return mIfname; }
  int GetChannel() const { return mChannel; }
  int GetMode() const { return mMode; }
  int GetLinkState() const { return mLinkState; }
  bool IsJoined() const { return mJoined; }

 private:
  // The dongle's tool `name` as a quoted device path under the root.
  std::string Tool(const char* name) const;
  // Runs a command; its output lines.
  std::vector<std::string> Output(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void StartHostapd(bool verbose);
  int WriteUdhcpdConf();
  void SetLinkState(int state);
  void EndProcess(const char* name);
  // Ends the DHCP server this object started (its pid file), never another
  // udhcpd of the box.
  void EndUdhcpd();

  const Clock& mClock;
  std::unique_ptr<WirelessPrivDriver> mPriv;
  DeviceString mSsid{"KORA22_"};
  DeviceString mPassphrase;
  DeviceString mDirectName{"DIRECT-KORA22_"};
  DeviceString mIfname;
  int mDongleType = 0;
  bool mChannelChosen = false;
  bool mJoined = false;
  int mNetworkId = -1;
  int mChannel = 6;
  int mMode = -1;  // no Start yet
  DeviceString mClientSsid;
  DeviceString mClientKey;
  // Station link: state, DHCP countdown, weak readings in a row.
  int mLinkState = 0;
  int mDhcpCountdown = 0;
  int mWeakReadings = 0;
};

#endif  // MAIN_KORA_NET_DEVICE_WIFI_H_
