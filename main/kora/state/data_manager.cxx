/*
 * A local stream-socket server thread for the web front end: it binds the socket, waits on it
 * together with an eventfd, checks the peer's uid, reads one record, dispatches it by its group
 * byte through tables of member-function pointers, sends the record back in place and then carries
 * out any reboot or power-off a handler asked for. Settings requests work on either the live
 * calib_conf or the staged copy mStaged, which is loaded at construction and again in OnInit.
 * Login timers are steady-clock nanoseconds in atomics. Capture results pass through their own
 * mutex, condition variable and sequence counter. ThreadStop must precede the wait for the
 * thread's exit, since the eventfd write is what ends every wait.
 */
#include "main/kora/state/data_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/shutdown.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/state/web_peer_policy.h"
#include "main/kora/state/web_record_reader.h"
#include "main/kora/warning/notify_sound.h"
#include "platform/path_root.h"

// Out-of-class definitions of the constexpr static members, needed before C++17 wherever a member
// is odr-used, such as kSocketPath passed by pointer or a duration bound to a reference.
constexpr char DataManager::kSocketPath[];
constexpr char DataManager::kVersion[];
constexpr std::chrono::seconds DataManager::kLoginIdle;
constexpr std::chrono::seconds DataManager::kPingTimeout;
constexpr std::chrono::seconds DataManager::kCaptureWait;
constexpr std::chrono::seconds DataManager::kShortCaptureWait;
constexpr std::chrono::seconds DataManager::kSetupRetry;
constexpr std::chrono::milliseconds DataManager::kAcceptRetry;
constexpr std::chrono::seconds DataManager::kRebootPause;

namespace {

// Tag that opens this object's log lines.
constexpr char kSource[] = "data_manager";
// How long the shut-down waits for the server thread.
constexpr std::chrono::milliseconds kCloseWait{2000};
// Capture waits poll the clock this often (a driven clock moves in steps).
constexpr std::chrono::milliseconds kCaptureSlice{20};
// Used when the staged Speed.Type is 1: 100 km/h becomes lround(62.1371) = 62.
constexpr double kMilesPerKilometre = 0.621371;

// Converts a steady time point to a plain int64 count so it fits the std::atomic<int64_t> login
// timers.
int64_t Nanoseconds(Clock::SteadyTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

// Indexed directly by the request's group byte, so each entry's position is its group number.
// Groups 2-7 and 9 share cmd_settings_block, which picks its block from the group itself.
const DataManager::Command DataManager::kCommands[11] = {
    {"cmd_common", &DataManager::cmd_common},
    {"cmd_vehicle_signal", &DataManager::cmd_vehicle_signal},
    {"cmd_speed_signal", &DataManager::cmd_settings_block},
    {"cmd_miscellaneous", &DataManager::cmd_settings_block},
    {"cmd_dvr", &DataManager::cmd_settings_block},
    {"cmd_dsm", &DataManager::cmd_settings_block},
    {"cmd_eth", &DataManager::cmd_settings_block},
    {"cmd_onvif", &DataManager::cmd_settings_block},
    {"cmd_common2", &DataManager::cmd_common2},
    {"cmd_zuna_link", &DataManager::cmd_settings_block},
    {"cmd_ping", &DataManager::cmd_ping},
};

// Indexed by the sub-command byte; only sub-command 0 exists, and any other is answered Fail by
// cmd_common2.
const DataManager::Command DataManager::kCommonCommands2[1] = {
    {"common_cmd2_faceid", &DataManager::common_cmd2_faceid},
};

// --- Device actions ----------------------------------------------------------

void DataManager::DeviceActions::RequestReboot() {
  // With no factory or no service thread, the reboot falls back to a power-off with the reboot
  // reason.
  ServiceFactory* factory = ServiceFactory::Peek();
  RService* service = factory != nullptr ? factory->PeekService() : nullptr;
  if (service != nullptr) {
    service->RequestReboot();
  } else {
    RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
  }
}

void DataManager::DeviceActions::RequestSerialResetPowerOff() { RequestPowerOff(POWEROFF_SERIAL_RESET); }

void DataManager::DeviceActions::RequestOperationMode(int mode) {
  ServiceFactory* factory = ServiceFactory::Peek();
  RService* service = factory != nullptr ? factory->PeekService() : nullptr;
  if (service == nullptr) {
    // Without a service thread the mode request is only logged and dropped.
    DeviceDebug::Print(DeviceDebug::Red, "[%s] no service thread for operation mode %d\n", kSource, mode);
    return;
  }
  service->RequestDSMOperationMode(static_cast<DSM_OPERATION_MODE>(mode));
}

bool DataManager::DeviceActions::PlaySound(const std::string& path, int volume) {
  // False both when no sound object exists and when playing fails.
  NotifySound* sound = NotifySound::Peek();
  return sound != nullptr && sound->PlayOnce(path.c_str(), volume);
}

// --- Life cycle --------------------------------------------------------------

DataManager::DataManager() : DataManager(Clock::System(), std::make_unique<DeviceActions>()) {}

// Both login timers start at construction, so an idle period is counted from creation until the
// first request. If eventfd fails, mWake stays invalid and Wake does nothing.
DataManager::DataManager(const Clock& clock, std::unique_ptr<DeviceActions> actions)
    : mClock(clock),
      mActions(std::move(actions)),
      mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mSocketPath(PathRoot::Resolve(kSocketPath)),
      mConnectTime(Nanoseconds(clock.SteadyNow())),
      mPingTime(Nanoseconds(clock.SteadyNow())) {
  OnCreate();
  LoadStaged();
}

// The thread is stopped and joined before the socket is closed, so Run never polls a descriptor
// that has already been released.
DataManager::~DataManager() {
  // The stop request also wakes the server out of its wait for a client.
  ThreadStop();
  StopUntilExit();
  CloseSocket();
}

// Copies the whole live record, so any staged edits not yet committed are dropped.
void DataManager::LoadStaged() { mStaged = *ConfigManager::Instance()->GetCalibConf(); }

int DataManager::OnInit() {
  const int result = DeviceThread::OnInit();
  // Removes a socket node left by an earlier run before the thread binds anew.
  unlink(mSocketPath.c_str());
  // Settings loaded after this object was first made are the ones staged.
  std::lock_guard<std::mutex> lock(mServeMutex);
  LoadStaged();
  return result;
}

void DataManager::OnDeInit() {
  DeviceThread::OnDeInit();
  CloseSocket();
}

void DataManager::CloseSocket() {
  // The lock orders the thread's handover in BindListenSocket against Close. mSocketOpen makes
  // later calls do nothing.
  std::lock_guard<std::mutex> lock(mSocketMutex);
  if (!mSocketOpen) return;
  DeviceDebug::Print(DeviceDebug::White, "Web Calib Data manager Close %d\n", mServer.get());
  mServer.Reset();
  unlink(mSocketPath.c_str());
  mSocketOpen = false;
}

void DataManager::Wake() {
  if (!mWake.valid()) return;
  // Adds 1 to the eventfd counter, retrying on EINTR. Run and WaitForClient only poll it and never
  // read it, so after one write it stays readable and every later wait returns at once.
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(mWake.get(), &one, sizeof(one));
  } while (written < 0 && errno == EINTR);
}

void DataManager::ThreadStop() {
  // The stop flag is set before the wake, so a woken thread sees it.
  DeviceThread::ThreadStop();
  Wake();
  // Notifying under the capture lock keeps a waiter that has just checked its predicate from
  // missing the notification.
  std::lock_guard<std::mutex> lock(mCaptureMutex);
  mCaptureCondition.notify_all();
}

void DataManager::Close() {
  ThreadStop();
  // Waits at most 2000 ms; the socket is closed even when the thread is still blocked, for example
  // inside a reboot request.
  if (!StopUntilExitFor(kCloseWait)) {
    DeviceDebug::Print(DeviceDebug::Red, "[%s] server thread still runs at close\n", kSource);
  }
  // A thread parked in a power-off request never gets to its own end.
  CloseSocket();
}

// --- The server loop ---------------------------------------------------------

bool DataManager::BindListenSocket() {
  // Set up under a name of its own and renamed into place once it listens
  // with its final mode and owner: a front end that finds the socket's name
  // is never refused (a connect between bind and listen is) nor meets a
  // mode about to change.
  const std::string building = mSocketPath + ".new";
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The name plus its terminating NUL must fit sun_path, counting the ".new" suffix.
  if (building.size() >= sizeof(address.sun_path)) {
    if (!mSetupFailureLogged) DeviceDebug::Print(DeviceDebug::Red, "[%s] socket path too long: %s\n", kSource, mSocketPath.c_str());
    mSetupFailureLogged = true;
    return false;
  }
  std::memcpy(address.sun_path, building.c_str(), building.size() + 1);

  // The listening socket is non-blocking, so an accept after a client has already gone fails with
  // EAGAIN instead of hanging; Run treats that as transient.
  UniqueFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const char* failed = nullptr;
  if (!server.valid()) {
    failed = "socket";
  } else {
    const int on = 1;
    setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Clears a node left by a failed attempt, which would otherwise make bind fail with
    // EADDRINUSE.
    unlink(building.c_str());
    // Created 0600: only the device's own programs reach it.
    const mode_t previous = umask(0177);
    const int bound = bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    umask(previous);
    if (bound != 0) {
      failed = "bind";
    } else if (listen(server.get(), kBacklog) != 0) {
      failed = "listen";
    } else {
      chmod(building.c_str(), 0600);
      const WebPeerPolicy policy;
      // A failed chown is only logged; the socket is still renamed into place.
      if (policy.HasFrontEndUid() && chown(building.c_str(), policy.FrontEndUid(), static_cast<gid_t>(-1)) != 0) {
        DeviceDebug::Print(DeviceDebug::Red, "[%s] socket not handed to the front end: %s\n", kSource,
                           std::strerror(errno));
      }
      // rename replaces any old node at the final path in one step.
      if (rename(building.c_str(), mSocketPath.c_str()) != 0) failed = "rename";
    }
  }
  if (failed != nullptr) {
    // errno is saved before unlink can overwrite it. mSetupFailureLogged keeps a run of failures
    // to one log line until a bind succeeds.
    const int error = errno;
    unlink(building.c_str());
    if (!mSetupFailureLogged) {
      DeviceDebug::Print(DeviceDebug::Red, "[%s] %s: %s (retried every second)\n", kSource, failed, std::strerror(error));
    }
    mSetupFailureLogged = true;
    return false;
  }
  std::lock_guard<std::mutex> lock(mSocketMutex);
  mServer = std::move(server);
  mSocketOpen = true;
  mSetupFailureLogged = false;
  return true;
}

bool DataManager::WaitForClient() {
  // Stop takes priority: when the eventfd is readable the result is false even if a client is also
  // waiting.
  pollfd fds[2] = {{mServer.get(), POLLIN, 0}, {mWake.get(), POLLIN, 0}};
  for (;;) {
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // On any other poll error the thread goes on to accept unless stopping, and a failing accept
    // then backs off.
    if (ready < 0) return !StopRequested();
    return (fds[1].revents & POLLIN) == 0;
  }
}

void DataManager::Run() {
  while (!StopRequested()) {
    if (!mSocketOpen && !BindListenSocket()) {
      pollfd wake = {mWake.get(), POLLIN, 0};
      // The retry pause waits on the eventfd, so a stop cuts it short. kSetupRetry of 1 s becomes
      // 1000 ms.
      poll(&wake, 1, static_cast<int>(std::chrono::milliseconds(kSetupRetry).count()));
      continue;
    }
    if (!WaitForClient()) break;
    // Only SOCK_CLOEXEC is requested, so the accepted socket is blocking.
    UniqueFd client(accept4(mServer.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      // Transient errors retry at once. Others are logged once per run of failures and paused for
      // 100 ms.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (!mAcceptFailureLogged) DeviceDebug::Print(DeviceDebug::Red, "[%s] accept: %s\n", kSource, std::strerror(errno));
      mAcceptFailureLogged = true;
      pollfd wake = {mWake.get(), POLLIN, 0};
      poll(&wake, 1, static_cast<int>(kAcceptRetry.count()));
      continue;
    }
    mAcceptFailureLogged = false;
    ServeConnection(client.get());
    // The client is closed before any reboot pause, so the front end sees the end of its answer
    // first.
    client.Reset();
    if (AfterAnswer()) break;
  }
}

void DataManager::ServeConnection(int fd) {
  uid_t uid = 0;
  const WebPeerPolicy policy;
  // A refused peer gets no answer; its connection is closed when Run resets the descriptor.
  if (!WebPeerPolicy::PeerUid(fd, &uid) || !policy.Allows(uid)) {
    DeviceDebug::Print(DeviceDebug::Yellow, "web refused a client of uid %d\n", static_cast<int>(uid));
    return;
  }
  WebPacket packet;
  const bool complete = WebRecordReader(mWake.get()).Read(fd, packet);
  // An empty read produces no answer at all.
  if (packet.length() == 0) return;

  std::lock_guard<std::mutex> lock(mServeMutex);
  if (!Serve(packet, complete)) return;
  size_t sent = 0;
  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of
  // SIGPIPE, and an error or a zero return ends the answer.
  while (sent < packet.length()) {
    const ssize_t n = send(fd, packet.data() + sent, packet.length() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

bool DataManager::AfterAnswer() {
  // Reboot takes precedence over power-off. Each flag is cleared before acting, and returning true
  // ends Run.
  if (mReboot) {
    mReboot = false;
    if (SaveImageManager* snapshots = SaveImageManager::Peek()) snapshots->SetSaveFlag(false);
    // Snapshot saving is stopped first; then there is a pause on mClock, which a test can drive,
    // and sync flushes file data before the reboot request.
    mClock.SleepFor(kRebootPause);
    sync();
    DeviceDebug::Print(DeviceDebug::White, "dsm data manager update request...%s\n", "");
    mActions->RequestReboot();
    return true;
  }
  if (mPowerOff) {
    mPowerOff = false;
    DeviceDebug::Print(DeviceDebug::White, "dsm data manager power off req(serial reset)%s\n", "");
    mActions->RequestSerialResetPowerOff();
    return true;
  }
  return false;
}

// --- Dispatch ----------------------------------------------------------------

bool DataManager::Serve(WebPacket& packet, bool complete) {
  const uint8_t group = packet.Group();
  // Only records long enough to carry a group byte refresh the connect timer. Vehicle-signal polls
  // (1) and pings (10) never do, so a login kept alive only by pings still ends after kLoginIdle.
  if (packet.length() > WebPacket::kGroup && group != 10 && group != 1) SetConnectTimer();
  if (!complete) {
    DeviceDebug::Print(DeviceDebug::Yellow, "[%s] short request of %d bytes (group %d): nothing done\n", kSource,
                       static_cast<int>(packet.length()), group);
    Fail(packet);
    // A short ping is not answered either; any other short group gets Fail.
    return group != 10;
  }
  // Group bytes 11 and above are answered Fail.
  if (group >= sizeof(kCommands) / sizeof(kCommands[0])) {
    Fail(packet);
    return true;
  }
  (this->*kCommands[group].handler)(packet);
  // Ping requests are never answered.
  return group != 10;
}

void DataManager::cmd_common(WebPacket& packet) {
  const uint8_t sub = packet.SubCommand();
  // The bound is the table's size, 33 entries.
  if (sub >= sizeof(kCommonCommands) / sizeof(kCommonCommands[0])) {
    Fail(packet);
    return;
  }
  (this->*kCommonCommands[sub].handler)(packet);
}

void DataManager::cmd_common2(WebPacket& packet) {
  const uint8_t sub = packet.SubCommand();
  if (sub >= sizeof(kCommonCommands2) / sizeof(kCommonCommands2[0])) {
    Fail(packet);
    return;
  }
  (this->*kCommonCommands2[sub].handler)(packet);
}

void DataManager::cmd_vehicle_signal(WebPacket& packet) {
  // A set is ignored and the record goes back unchanged.
  if (packet.IsSet()) return;
  const SharedData* board = SharedManager::Board();
  if (board == nullptr) return;
  const calib_conf* live = ConfigManager::Instance()->GetCalibConf();
  const uint8_t saved = live->Speed.Signal;
  const uint8_t staged = mStaged.Speed.Signal;
  // The main speed is chosen when both saved and staged signals are 0, or saved is nonzero and
  // staged is 1. For example, saved 0 with staged 1 reads the sub speed.
  const bool mainSource = (saved == 0 && staged == 0) || (saved != 0 && staged == 1);
  unsigned speed = mainSource ? board->GetSpeed() : board->GetSubSpeed();
  if (mStaged.Speed.Type == 1) speed = static_cast<unsigned>(std::lround(speed * kMilesPerKilometre));
  uint8_t* bytes = packet.data();
  // Layout: speed LE32 at 11-14, turn and brake flags at 15-17, rpm LE32 at 18-21, seatbelt at 22.
  bytecodec::PutLe32(bytes + 11, speed);
  bytes[15] = board->GetLeftTurnSignal() ? 1 : 0;
  bytes[16] = board->GetRightTurnSignal() ? 1 : 0;
  bytes[17] = board->GetBrakeSignal() ? 1 : 0;
  bytecodec::PutLe32(bytes + 18, board->GetRpm());
  bytes[22] = board->GetSeatbeltSignal() ? 1 : 0;
}

void DataManager::cmd_settings_block(WebPacket& packet) {
  const uint8_t group = packet.Group();
  const WebPacket::SettingsBlock block = WebPacket::BlockOf(group);
  calib_conf* live = ConfigManager::Instance()->GetCalibConf();
  // BlockOf chooses whether the group lives in mStaged or in the live record, and gives its offset
  // and size.
  uint8_t* record = reinterpret_cast<uint8_t*>(block.staged ? &mStaged : live);
  uint8_t* payload = packet.data() + WebPacket::kPayload;
  if (!packet.IsSet()) {
    std::memcpy(payload, record + block.offset, block.size);
    return;
  }
  std::memcpy(record + block.offset, payload, block.size);
  // The speed-signal group is also copied to the live Speed at once.
  if (group == 2) live->Speed = mStaged.Speed;
  // The group-7 block is written to storage, and a reboot follows its answer.
  if (group == 7) {
    ConfigManager::Instance()->WriteConfiguration(false);
    mReboot = true;
  }
}

void DataManager::cmd_ping(WebPacket& packet) {
  // Only ping sets count, and only while the board reports a calibration login.
  if (!packet.IsSet()) return;
  const SharedData* board = SharedManager::Board();
  if (board == nullptr || !board->GetCalibLogin()) return;
  CheckChangeIP(packet.Text(WebPacket::kText1).c_str());
}

// --- Login watchdog ----------------------------------------------------------

void DataManager::SetConnectTimer() { mConnectTime.store(Nanoseconds(mClock.SteadyNow())); }
void DataManager::SetPingTimer() { mPingTime.store(Nanoseconds(mClock.SteadyNow())); }

void DataManager::EndLogin() {
  mLoginType.store(kNoLogin);
  if (SharedData* board = SharedManager::Board()) board->SetCalibLogin(false);
}

uint32_t DataManager::ElapsedTimeFromLastReq() {
  // Login types 1-3 yield 0, 1 or 2. Any other nonzero type yields the idle time in whole seconds.
  const uint8_t type = mLoginType.load();
  if (type == kNoLogin) return 0;
  const int64_t now = Nanoseconds(mClock.SteadyNow());
  const std::chrono::nanoseconds idle(now - mConnectTime.load());
  if (type == kUsbLogin || type == kUsbLinkDown || type == kIpLogin) {
    // For example, an IP login whose last request was 301 s ago ends here and returns 2.
    if (idle >= kLoginIdle) {
      if (type == kUsbLogin) DeviceDebug::Print(DeviceDebug::White, "Force... USB Disconnecting...%s\n", "");
      EndLogin();
      return 2;
    }
    // A USB login's state follows the USB network alone; the ping timer is not consulted.
    if (type == kUsbLogin) return Neighbours::Get().NetworkManagerNetUSB() != 0 ? 1 : 0;
    const std::chrono::nanoseconds sincePing(now - mPingTime.load());
    // With the default 15 s, a last ping 20 s ago gives 0, while one 10 s ago gives 1.
    return sincePing <= std::chrono::seconds(mPingTimeout.load()) ? 1 : 0;
  }
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
}

void DataManager::CheckChangeIP(const char* ip) {
  char address[64] = {};
  Neighbours& neighbours = Neighbours::Get();
  if (neighbours.NetworkManagerGetIP(address, sizeof(address), "eth0") && std::strcmp(address, ip) == 0) {
    SetPingTimer();
  }
  // Cleared so the br0 lookup starts from an empty buffer.
  std::memset(address, 0, sizeof(address));
  if (neighbours.NetworkManagerGetIP(address, sizeof(address), "br0") && std::strcmp(address, ip) == 0 &&
      mLoginType.load() == kUsbLinkDown) {
    SetPingTimer();
  }
}

// --- Face capture ------------------------------------------------------------

void DataManager::SetCaptureResultOn(unsigned result) {
  std::lock_guard<std::mutex> lock(mCaptureMutex);
  mCaptureResult = static_cast<int>(result);
  // The counter lets a waiter see a new post even when the value equals the previous one.
  ++mCaptureSequence;
  mCaptureCondition.notify_all();
}

int DataManager::GetCaptureResultOn() const {
  std::lock_guard<std::mutex> lock(mCaptureMutex);
  return mCaptureResult;
}

uint64_t DataManager::CaptureSequence() const {
  std::lock_guard<std::mutex> lock(mCaptureMutex);
  return mCaptureSequence;
}

// The sequence is read before waiting, so only results posted after the call count.
bool DataManager::WaitCaptureResult(bool capture) { return WaitCaptureResultSince(CaptureSequence(), capture); }

bool DataManager::WaitCaptureResultSince(uint64_t sequence, bool capture) {
  const Clock::SteadyTime deadline = mClock.SteadyNow() + (capture ? kCaptureWait : kShortCaptureWait);
  std::unique_lock<std::mutex> lock(mCaptureMutex);
  const auto posted = [&] { return mCaptureSequence != sequence || StopRequested(); };
  // Waits in 20 ms slices and rechecks the deadline on mClock each time, so a driven clock that
  // moves in steps is noticed.
  while (!posted() && mClock.SteadyNow() < deadline) {
    mCaptureCondition.wait_for(lock, kCaptureSlice, posted);
  }
  // A posted result wins even when a stop was also requested.
  if (mCaptureSequence != sequence) return true;
  // The mode request is made without holding the capture lock.
  lock.unlock();
  if (capture && !StopRequested()) mActions->RequestOperationMode(DSM_OPERATION_CALIBRATION);
  return false;
}

uint32_t DataManager::SpeedFactorCorrection(uint32_t factor, unsigned value, unsigned divisor) {
  // A zero divisor leaves the factor unchanged.
  if (divisor == 0) return factor;
  // The 64-bit product cannot overflow: 1000 × 40 / 50 = 800, while 4,000,000,000 × 2 / 1 clamps
  // to UINT32_MAX.
  const uint64_t corrected = static_cast<uint64_t>(factor) * value / divisor;
  return corrected > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(corrected);
}
