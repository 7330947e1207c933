// NetworkManager: the wired network of kora7 (thread "NetWorkMTh").
//
// At start (OnInit) it configures eth0 once: the static address of the
// settings, DHCP (the DHCP setting, serial model 36, or link mode), or link
// mode, where eth0 joins the bridge br0 of the companion camera link. Then,
// once a second, it reads the link flags of usb0, eth0 and wlan0, completes
// DHCP, takes eth0 down once when it shares a /24 network with usb0, starts
// the live media server (vistra) and the ONVIF server (ovidra) once the box
// has an address, and sets the clock from the NTP server of the settings
// (10 tries per run; the real-time clock is written once after success).
//
// The link flags are written by the loop and read from other threads
// (service thread, fleet back-ends, web command server). Interface changes
// go through the net_ functions (net_nic.h), commands through DeviceRunner.
#ifndef MAIN_KORA_NET_NETWORK_MANAGER_H_
#define MAIN_KORA_NET_NETWORK_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"

class NetworkManager : public DeviceThread {
 public:
  static constexpr int kNtpTries = 10;
  // The serial model that always takes its address by DHCP and runs no
  // live media or ONVIF server.
  static constexpr int kDhcpOnlyModel = 36;
  static constexpr char kBridgeMask[] = "255.255.255.0";
  static constexpr char kVistraPath[] = "/kora7/bin/vistra";
  static constexpr char kOvidraPath[] = "/kora7/bin/ovidra";

  explicit NetworkManager(const Clock& clock = Clock::System());
  ~NetworkManager() override;

  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  int OnCreate() override;
  int OnInit() override;
  void Run() override;
  void ThreadStop() override;
  void OnDestroy() override;

  // eth0's configuration at start.
  void NICConfigure();
  // One pass of the one-second loop: flags, DHCP, conflict, servers, NTP.
  void Pass();

  // Ethernet down, and (but on model 36) vistra and ovidra ended.
  void NetProcDown();
  bool NetUSB() const { return mUsbRunning.load(); }
  // The address of `ifname` as text (16 bytes); true when it was read.
  bool GetIP(char* dst, const char* ifname);
  // Ethernet running; with `dhcpAware`, under DHCP also the lease.
  bool GetEthConnect(bool dhcpAware);
  // Starts (start) or stops the live media server for the service thread;
  // `bridge`: on br0's address.
  void RequestVistraOn(bool start, bool bridge);
  // A vistra process runs.
  bool CheckVistraOn();
  // Writes the system time to the real-time clock; 1.
  int TimeAdapted();
  // In link mode: the companion links stopped and eth0 down.
  void StopZUNARec();

  bool DhcpMode() const { return mDhcpMode.load(); }
  bool DhcpDone() const { return mDhcpDone.load(); }
  bool IpConflict() const { return mIpConflict.load(); }
  bool TimeIsAdapted() const { return mTimeAdapted.load(); }
  int NtpTriesLeft() const { return mNtpTriesLeft.load(); }

  // Whether the root file system is mounted over NFS (read once per
  // process from /proc/cmdline).
  static bool IsNfsRoot();
  // Forgets the process-wide NFS answer and the conflict once-flag (tests).
  static void ResetProcessState();

 private:
  // Waits a second on the clock, cut short by ThreadStop; false once
  // stopping.
  bool WaitOneSecond();
  void NICRunning();
  void EthDHCPCheck();
  void IPConflictCheck();
  void NetProcUp();
  void NtpCheck();
  // A process of that name runs ("pidof -s"); a failed command counts as
  // running.
  bool ProcessRuns(const char* name);
  // Starts the program at `path` (a device path) in the background.
  void StartServer(const char* path);
  void KillServer(const char* name);
  // The address of `ifname` when it is usable (read, not empty, not
  // 0.0.0.0), else empty.
  std::string UsableAddress(const char* ifname);
  // Configures `ifname` with `address`, mask 255.255.255.0 and the same
  // address as gateway; true on success.
  bool ConfigureBridge(const std::string& address);

  const Clock& mClock;
  // Guards the one-second wait.
  C11Mutex<std::mutex> mMutex{"NetworkManager"};
  std::condition_variable_any mWake;

  std::atomic<bool> mDhcpMode{false};
  std::atomic<bool> mDhcpDone{false};
  std::atomic<bool> mIpConflict{false};
  std::atomic<bool> mEthRunning{false};
  std::atomic<bool> mUsbRunning{false};
  std::atomic<bool> mTimeAdapted{false};
  std::atomic<bool> mLinkMode{false};
  std::atomic<bool> mBridgeForVistra{false};
  std::atomic<int> mSerialModel{0};
  std::atomic<int> mNtpTriesLeft{kNtpTries};
  std::atomic<bool> mDestroyed{false};
};

#endif  // MAIN_KORA_NET_NETWORK_MANAGER_H_
