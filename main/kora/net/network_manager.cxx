/*
 * Runs eth0 on its own device thread. OnInit configures eth0 once through NICConfigure, then Run
 * wakes about once a second and calls Pass. Pass refreshes the running flags, retries DHCP until a
 * lease arrives, takes eth0 down once on an eth0/usb0 conflict, starts vistra and ovidra once an
 * address is usable, and tries NTP. State that other threads read sits in atomic members, and two
 * process-wide globals hold the NFS answer and the conflict once-flag. OnDestroy runs once: it
 * stops and joins the loop before undoing link mode and ending udhcpc and the servers.
 */
#include "main/kora/net/network_manager.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/net/net_nic.h"
#include "main/kora/net/net_process.h"
#include "main/kora/net/ntp_client.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "platform/path_root.h"

// Out-of-class definitions of the static constexpr arrays; before C++17 these are needed once the
// arrays are odr-used, as when kBridgeMask is passed to net_ipconv.
constexpr char NetworkManager::kBridgeMask[];
constexpr char NetworkManager::kVistraPath[];
constexpr char NetworkManager::kOvidraPath[];

namespace {

constexpr char kEth[] = "eth0";
constexpr char kUsb[] = "usb0";
constexpr char kWlan[] = "wlan0";
constexpr char kBridge[] = "br0";
constexpr char kCmdline[] = "/proc/cmdline";
// Only the first 1023 characters of the kernel command line are searched for the NFS root marker.
constexpr size_t kCmdlineLine = 1024;

// Process-wide: -1 not yet known, 0 no, 1 NFS root.
std::atomic<int> gNfsRoot{-1};
// eth0 was taken down for an address conflict (once per process).
std::atomic<bool> gConflictHandled{false};

// NICConfigure writes to this structure (forcing DHCP), so the change is seen by every later
// reader in the process.
calib_conf* Settings() { return ConfigManager::Instance()->GetCalibConf(); }

void Say(const char* text) { DeviceDebug::Print(DeviceDebug::White, "%s%s\n", text, ""); }

// A settings text as a terminated string.
template <size_t N>
std::string Field(const char (&field)[N]) {
  // One byte more than the field, so a field whose N bytes are all text still gets a terminator.
  char text[N + 1];
  CopyField(text, sizeof(text), field, N);
  return text;
}

// A zeroed net_nic with only its name set; the caller fills in addresses as needed.
net_nic Nic(const char* name) {
  net_nic nic{};
  CopyText(nic.name, sizeof(nic.name), name);
  return nic;
}

}  // namespace

// OnCreate is called here, so link mode and serial model are fixed from the moment of
// construction.
NetworkManager::NetworkManager(const Clock& clock) : mClock(clock) { OnCreate(); }

NetworkManager::~NetworkManager() { OnDestroy(); }

int NetworkManager::OnCreate() {
  SetClassname("NetWorkMTh");
  // Read once; a later change of the link setting takes effect only in a new NetworkManager.
  mLinkMode = Settings()->ZUNA_LINK.enable;
  mSerialModel = ConfigManager::Instance()->SerialModel();
  return 0;
}

int NetworkManager::OnInit() {
  DeviceThread::OnInit();
  NICConfigure();
  return 0;
}

// The answer is cached in gNfsRoot for the whole process. A missing or unreadable /proc/cmdline
// leaves the line empty and is cached as "not NFS". Two first callers may both read the file, but
// they store the same answer.
bool NetworkManager::IsNfsRoot() {
  int known = gNfsRoot.load();
  if (known >= 0) return known == 1;
  std::ifstream cmdline(PathRoot::Resolve(kCmdline));
  char line[kCmdlineLine] = {};
  cmdline.getline(line, sizeof(line));
  known = std::strstr(line, "root=/dev/nfs") != nullptr ? 1 : 0;
  if (known == 1) Say("NFS Mode");
  gNfsRoot = known;
  return known == 1;
}

void NetworkManager::ResetProcessState() {
  gNfsRoot = -1;
  gConflictHandled = false;
}

void NetworkManager::NICConfigure() {
  calib_conf* conf = Settings();
  const bool nfs = IsNfsRoot();
  // Model 36 forces DHCP, then falls through to the DHCP path below, even with a static address in
  // the settings.
  if (mSerialModel == kDhcpOnlyModel) {
    DeviceDebug::Print(DeviceDebug::White, "serial model %d: DHCP forced%s\n", kDhcpOnlyModel, "");
    conf->ETH.DHCP = true;  // in memory only, never saved from here
  } else if (!conf->ETH.DHCP && !mLinkMode) {
    // The static address of the settings.
    net_nic nic = Nic(kEth);
    // On an NFS root, or when eth0 is already up, the address is left as it is and mDhcpMode stays
    // false, so the loop never runs udhcpc.
    if (nfs || net_isup(kEth)) return;
    net_ipconv(Field(conf->ETH.IP).c_str(), nic.ip);
    net_ipconv(Field(conf->ETH.NETMASK).c_str(), nic.mask);
    net_ipconv(Field(conf->ETH.GATEWAY).c_str(), nic.gw);
    if (net_open(&nic) == 0) {
      net_nic_configure(&nic, mClock);
      net_close(&nic);
    }
    return;
  }
  // Reached under DHCP and in link mode. On an NFS root eth0 is not touched, but mDhcpMode is
  // still set.
  if (!nfs) {
    DeviceRunner runner;
    if (mLinkMode) {
      runner.Run("cmdsystembrctl addif %s %s", kBridge, kEth);
      Say(">> KORA Link Mode Set <<");
      Neighbours::Get().ZUNALinkManagerStart();
    }
    runner.Run("cmdsystemifconfig %s up", kEth);
  }
  // Set in link mode too; EthDHCPCheck still skips link mode because Pass never calls it there.
  mDhcpMode = true;
}

// Waits in slices of at most 100 ms so a clock that is driven rather than real is rechecked.
// Example: deadline at 1000 ms and now at 950 ms gives one 50 ms wait, after which now reaches the
// deadline.
bool NetworkManager::WaitOneSecond() {
  const Clock::SteadyTime deadline = mClock.SteadyNow() + std::chrono::seconds(1);
  std::unique_lock<C11Mutex<std::mutex>> lock(mMutex);
  // A driven clock moves on its own: look at it again every little while.
  constexpr std::chrono::milliseconds kLook(100);
  while (!IsStopping()) {
    const Clock::SteadyTime now = mClock.SteadyNow();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    mWake.wait_for(lock, left < kLook ? left : kLook, [this] { return IsStopping(); });
  }
  return !IsStopping();
}

void NetworkManager::Run() {
  while (!IsStopping()) {
    if (!WaitOneSecond()) break;
    Pass();
  }
}

// Stopping is set under mMutex, so the waiter cannot check IsStopping, miss the change, and then
// sleep a full slice. The notify comes after the lock is released.
void NetworkManager::ThreadStop() {
  {
    std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
    DeviceThread::ThreadStop();
  }
  mWake.notify_one();
}

// The flags are read first so that DHCP, the servers and NTP act on this pass's link state.
void NetworkManager::Pass() {
  NICRunning();
  if (!IsNfsRoot() && !mLinkMode) {
    EthDHCPCheck();
    IPConflictCheck();
  }
  if (mSerialModel != kDhcpOnlyModel) NetProcUp();
  NtpCheck();
}

// Flags come from SIOCGIFFLAGS (IFF_RUNNING). On an NFS root mEthRunning is left as it was, so it
// keeps its initial false.
void NetworkManager::NICRunning() {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return;
  // usb0, eth0, wlan0 in this order; the walk ends at the first interface
  // that cannot be read, and the flags after it keep their last values.
  auto running = [&](const char* name, bool* value) {
    ifreq request{};
    CopyText(request.ifr_name, sizeof(request.ifr_name), name);
    if (ioctl(sock.get(), SIOCGIFFLAGS, &request) < 0) return false;
    *value = (request.ifr_flags & IFF_RUNNING) != 0;
    return true;
  };
  bool usb = false;
  bool eth = false;
  bool wlan = false;
  if (!running(kUsb, &usb)) return;
  mUsbRunning = usb;
  if (!running(kEth, &eth)) return;
  if (!IsNfsRoot()) mEthRunning = eth;
  running(kWlan, &wlan);
}

// Each pass runs one udhcpc attempt on eth0 until a lease is reported (2). Results 1 or -1 are
// retried on the next pass. A latched conflict ends the attempts.
void NetworkManager::EthDHCPCheck() {
  if (!mEthRunning || !mDhcpMode || mDhcpDone || mIpConflict) return;
  if (start_udhcpc(kEth) == 2) {
    Say("eth0 dhcp success!!!!!!!!!!!!");
    mDhcpDone = true;
  }
}

// Under DHCP the check waits for the lease. A conflict result of 1 latches mIpConflict for the
// life of this object, and the exchange on the global lets eth0 be taken down only once per
// process, even across instances.
void NetworkManager::IPConflictCheck() {
  if (mDhcpMode && !mDhcpDone) return;
  const char* const names[] = {kEth, kUsb};
  if (net_mask_conflict_check(names, 2) == 1) mIpConflict = true;
  if (!mIpConflict || gConflictHandled.exchange(true)) return;
  DeviceDebug::Print(DeviceDebug::Yellow, "eth0 and usb0 share a network: eth0 down%s\n", "");
  net_nic nic = Nic(kEth);
  if (net_open(&nic) == 0) {
    net_down(&nic);
    net_close(&nic);
  }
}

std::string NetworkManager::UsableAddress(const char* ifname) {
  char address[kNetAddressTextSize] = {};
  if (net_get_ip(address, ifname) != 0) return std::string();
  if (address[0] == '\0' || std::strcmp(address, "0.0.0.0") == 0) return std::string();
  return address;
}

bool NetworkManager::ConfigureBridge(const std::string& address) {
  net_nic nic = Nic(kBridge);
  net_ipconv(address.c_str(), nic.ip);
  net_ipconv(kBridgeMask, nic.mask);
  // br0 uses its own address as gateway, with the fixed /24 mask.
  std::memcpy(nic.gw, nic.ip, sizeof(nic.gw));
  if (net_open(&nic) != 0) return false;
  const int result = net_nic_configure(&nic, mClock);
  net_close(&nic);
  return result == 0;
}

// A failing pidof command counts as running, so a server is not started twice when the check
// cannot be made. No output line, or a pid that parses as 0, means not running.
bool NetworkManager::ProcessRuns(const char* name) {
  DeviceRunner runner;
  if (runner.Run("pidof -s %s", ShellQuote(name).c_str()) != 0) return true;
  DeviceString line;
  if (!runner.GetResultLine(0, line)) return false;
  return std::strtoul(line.c_str(), nullptr, 10) != 0;
}

void NetworkManager::StartServer(const char* path) {
  DeviceRunner runner;
  // The resolved path is shell-quoted, and the trailing "&" puts the server in the background so
  // the loop does not block on it.
  runner.Run("cmdsystem%s &", ShellQuote(PathRoot::Resolve(path)).c_str());
}

void NetworkManager::KillServer(const char* name) {
  DeviceRunner runner;
  // Sends SIGKILL to every pid pidof prints for the name, through backquote substitution.
  runner.Run("cmdsystemkill -9 `pidof %s`", ShellQuote(name).c_str());
}

// Needs eth0 running. Outside link mode under DHCP it also waits for the lease. In link mode the
// address comes from br0, which is configured and flagged on the board before vistra starts. A
// missing address returns before ovidra is checked.
void NetworkManager::NetProcUp() {
  if (!mEthRunning) return;
  if (mDhcpMode && !mDhcpDone && !mLinkMode) return;
  if (!ProcessRuns("vistra")) {
    const std::string address = UsableAddress(mLinkMode ? kBridge : kEth);
    if (address.empty()) return;
    DeviceDebug::Print(DeviceDebug::White, "NetProcUp IP %s%s\n", address.c_str(), "");
    if (mLinkMode) {
      if (!ConfigureBridge(address)) return;
      if (SharedData* board = SharedManager::Board()) board->SetUseBridge(true);
    }
    if (SharedData* board = SharedManager::Board()) board->SetRTSPIP(address.c_str());
    StartServer(kVistraPath);
  }
  if (!ProcessRuns("ovidra")) StartServer(kOvidraPath);
}

void NetworkManager::NtpCheck() {
  // Only failed client runs use up tries: 10 consecutive failures end NTP for this object. A
  // disabled NTP setting or an empty URL costs nothing.
  if (!ConfigManager::Instance()->IsVSS() || !mEthRunning || mTimeAdapted || mNtpTriesLeft <= 0) return;
  const calib_conf* conf = Settings();
  if (!conf->ETH.NTP_USE) return;
  std::string server = Field(conf->ETH.NTP_URL);
  if (server.empty()) return;
  // &server[0] gives the mutable char* that RunNTPClient takes; the copy keeps the settings
  // untouched.
  if (RunNTPClient(&server[0], mClock) == 1) {
    mTimeAdapted = true;
    TimeAdapted();
  } else {
    --mNtpTriesLeft;
  }
}

int NetworkManager::TimeAdapted() {
  DeviceRunner runner;
  // hwclock -w writes the system time to the real-time clock, and -u keeps it in UTC.
  runner.Run("hwclock -wu");
  Say("setting Network Time Protocol...");
  return 1;
}

void NetworkManager::NetProcDown() {
  mEthRunning = false;
  // mEthRunning is cleared for every model; only model 36 leaves the servers alone, since it never
  // starts them.
  if (mSerialModel == kDhcpOnlyModel) return;
  KillServer("vistra");
  KillServer("ovidra");
}

bool NetworkManager::GetIP(char* dst, const char* ifname) { return net_get_ip(dst, ifname) == 0; }

bool NetworkManager::GetEthConnect(bool dhcpAware) {
  // Example: DHCP on in the settings, eth0 running and no lease yet gives false when dhcpAware,
  // true otherwise.
  if (dhcpAware && Settings()->ETH.DHCP && mEthRunning) return mDhcpDone;
  return mEthRunning;
}

// Unlike ProcessRuns, a failed command or missing output counts as not running here.
bool NetworkManager::CheckVistraOn() {
  DeviceRunner runner;
  runner.Run("pidof -s vistra");
  DeviceString line;
  return runner.GetResultLine(0, line) && std::strtoul(line.c_str(), nullptr, 10) != 0;
}

void NetworkManager::RequestVistraOn(bool start, bool bridge) {
  const bool running = CheckVistraOn();
  // Without a usable br0 address the request is dropped entirely, neither starting nor stopping
  // vistra.
  if (bridge) {
    const std::string address = UsableAddress(kBridge);
    DeviceDebug::Print(DeviceDebug::White, "Vistra ip_addr %s%s\n", address.c_str(), "");
    if (address.empty()) return;
    if (SharedData* board = SharedManager::Board()) board->SetRTSPIP(address.c_str());
    const int bridgeUp = net_isup(kBridge);
    // br0 is reconfigured when eth0 is not running, or in link mode when br0 is down. A failure is
    // only reported, and the start below may still proceed.
    if (!mEthRunning || (mLinkMode && !bridgeUp)) {
      DeviceDebug::Print(DeviceDebug::White, "br0 net_isup(&nic) %d%s\n", bridgeUp, "");
      if (!ConfigureBridge(address)) Say("RequestVistraOn net config fail...");
    }
    // The bridge flag is raised only for a vistra that is not yet running, so the start below may
    // rely on it even while eth0 is down.
    if (!running) {
      if (SharedData* board = SharedManager::Board()) board->SetUseBridge(true);
      mBridgeForVistra = true;
    }
  }
  if (start) {
    DeviceDebug::Print(DeviceDebug::White, "Eth cehck %d %d%s\n", mBridgeForVistra ? 1 : 0, mEthRunning ? 1 : 0,
                       "");
    if (!running && (mBridgeForVistra || mEthRunning)) StartServer(kVistraPath);
  } else {
    if (running) KillServer("vistra");
    // Cleared on every stop request, whether or not vistra was running.
    mBridgeForVistra = false;
  }
}

void NetworkManager::StopZUNARec() {
  if (!mLinkMode) return;
  Neighbours::Get().ZUNALinkManagerStop();
  Say("StopZUNARec: eth0 down");
  DeviceRunner runner;
  // Only eth0 is taken down; br0 and the bridge membership stay, and OnDestroy removes them.
  runner.Run("cmdsystemifconfig %s down", kEth);
}

void NetworkManager::OnDestroy() {
  // The exchange makes a second call, such as the destructor after an explicit OnDestroy, return
  // at once. The thread is stopped and joined before any interface is changed under it.
  if (mDestroyed.exchange(true)) return;
  ThreadStop();
  StopUntilExit();
  if (mLinkMode) {
    DeviceRunner runner;
    runner.Run("cmdsystembrctl delif %s %s", kBridge, kEth);
    runner.Run("cmdsystemifconfig %s down", kEth);
    Neighbours::Get().ZUNALinkManagerDestroy();
  }
  if (is_start_udhcpc(kEth)) stop_udhcpc(kEth);
  NetProcDown();
}
