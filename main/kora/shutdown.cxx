#include "main/kora/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "main/kora/camera/camera_factory.h"
#include "main/kora/record/codec_manager.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/display/display_factory.h"
#include "main/kora/display/rdisplay.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/dsm_td1.h"
#include "main/kora/base/error_line.h"
#include "main/kora/system/log_save_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/warning/notify_leds_manager.h"
#include "main/kora/warning/notify_manager.h"
#include "main/kora/warning/notify_sound_manager.h"
#include "main/kora/warning/notify_vibrator_manager.h"
#include "main/kora/record/record_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/shutdown_thread.h"
#include "main/kora/system/startup_gate.h"
#include "platform/host_effects.h"
#include "platform/path_root.h"

namespace {

using std::chrono::milliseconds;

constexpr char kSource[] = "shutdown";
constexpr char kGpioPB14[] = "/sys/class/gpio_sw/PB14/data";
constexpr char kGpioPB15[] = "/sys/class/gpio_sw/PB15/data";
constexpr char kCard[] = "/mnt/sdcard";
constexpr char kCardNormalFolder[] = "/mnt/sdcard/NOR";
constexpr milliseconds kAfterUnmount{500};
// umount of the card takes well under a second; a command executor that
// does not answer must not hold the power-off.
constexpr milliseconds kUnmountTimeout{5000};
constexpr std::chrono::seconds kBeforeReboot{30};
// How long the warning thread may take to leave its pass.
constexpr milliseconds kWarningThreadJoin{2000};
// How long each thread that drives an output (the motor, the LEDs, the
// loudspeaker, the display) may take to switch it off and end.
constexpr milliseconds kOutputThreadJoin{2000};
constexpr int kSuperCapOffDelay = 3000;
// How long the shut-down waits for a start-up step in progress.
constexpr milliseconds kStartupStepWait{20000};

// Installed for these, in this order.
const int kHandledSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGFPE,
                               SIGILL,  SIGSEGV, SIGBUS, SIGABRT, SIGSYS,  SIGUSR1, SIGUSR2};

struct SignalNameRow {
  int number;
  const char* name;
};
const SignalNameRow kSignalNames[] = {
    {1, "SIGHUP"},  {2, "SIGINT"},  {3, "SIGQUIT"}, {4, "SIGILL"},  {6, "SIGABRT"},
    {7, "SIGBUS"},  {8, "SIGFPE"},  {10, "SIGUSR1-POWEROFF"},        {11, "SIGSEGV"},
    {12, "SIGUSR2-REBOOT"},         {15, "SIGTERM"}, {20, "SIGTSTP"}, {21, "SIGTTIN"},
    {31, "SIGSYS"},
};
constexpr char kNoSignalName[] = "NO_SIG";

struct ReasonRow {
  const char* name;
  int signal;
};
const ReasonRow kReasons[] = {
    {"POWEROFF", SIGUSR1},
    {"POWEROFF_THERMAL", SIGUSR2},
    {"POWEROFF_MANUFACTURE", SIGUSR2},
    {"POWEROFF_SERIAL_RESET", SIGUSR2},
    {"DSM_REASON_POWEROFF_REBOOT", SIGQUIT},
    {"DSM_REASON_POWEROFF_FWUP", SIGUSR1},
};
constexpr ReasonRow kOtherReason = {"", SIGUSR2};

static_assert(std::atomic<int>::is_always_lock_free, "the once-flag is taken in a signal handler");
std::atomic<int> gOnce{0};
std::atomic<const Clock*> gClock{nullptr};

const Clock& ShutdownClock() {
  const Clock* clock = gClock.load();
  return clock != nullptr ? *clock : Clock::System();
}

// 1: the CAN path (looper-thread micro-controller and CAN links); 0: the
// serial path, also before the board exists.
bool CanPath() {
  const SharedData* board = SharedManager::Board();
  return board != nullptr && board->MicomRenew.load();
}

// The GPIO's data file is written directly: no shell in the shut-down path.
void SetGpio(const char* devicePath) {
  const std::string path = PathRoot::Resolve(devicePath);
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const bool written = fd >= 0 && write(fd, "1\n", 2) == 2;
  if (fd >= 0) close(fd);
  if (!written) KORA_ERROR_LINE(kSource, "cannot set %s: %s", devicePath, std::strerror(errno));
}

// The card is unmounted only once nothing writes to it (the recorder has
// left its loop: shut-down step before this one).
void UnmountCard(const Clock& clock) {
  if (access(PathRoot::Resolve(kCardNormalFolder).c_str(), F_OK) != 0) return;
  DeviceRunner runner;
  runner.SetTimeout(kUnmountTimeout);
  const std::string card = PathRoot::Resolve(kCard);
  // umount says nothing when it succeeds.
  const int result = runner.Run("umount %s", ShellQuote(card).c_str());
  if (result != 0 || runner.GetResultLineCount() > 0) {
    DeviceString line;
    if (runner.GetResultLineCount() > 0) runner.GetResultLine(0, line);
    KORA_ERROR_LINE(kSource, "umount %s failed (%d) %s", kCard, result, line.c_str());
  }
  DeviceDebug::Print(DeviceDebug::White, "Unmount %s \n%s\n", kCard, "");
  clock.SleepFor(kAfterUnmount);
}

// The service thread calls the recorder and the fleet back-end, which the
// next steps delete: it is stopped and joined here (a service thread parked
// in a power-off request is not waited for).
void StopServiceThread() {
  ServiceFactory* factory = ServiceFactory::Peek();
  RService* service = factory != nullptr ? factory->PeekService() : nullptr;
  if (service == nullptr) return;
  service->ThreadStop();
  service->StopUntilExit();
}

// The warning thread calls the recorder and the fleet back-end too.
void JoinWarningThread() {
  NotifyManager* notify = NotifyManager::Peek();
  if (notify == nullptr || notify->StopUntilExitFor(kWarningThreadJoin)) return;
  KORA_ERROR_LINE(kSource, "NotifyMTh still in a pass after %d ms", static_cast<int>(kWarningThreadJoin.count()));
}

// Only a display the start-up made: GetDisplay would create one.
RDisplay* KeptDisplay() {
  DisplayFactory* factory = DisplayFactory::Peek();
  return factory != nullptr ? factory->KeptDisplay() : nullptr;
}

void StopDisplay() {
  if (RDisplay* display = KeptDisplay()) display->ThreadStop();
}

// The threads that drive an output were only told to stop: each switches
// its output off as it ends (the motor's trigger "none"). They are waited
// for, so that none drives its output, or sends the command that does,
// after the shut-down; the warning thread that posts to them has ended.
// Whether the output's thread has ended (or never ran).
bool JoinOutputThread(DeviceThread* output) {
  if (output == nullptr || output->StopUntilExitFor(kOutputThreadJoin)) return true;
  KORA_ERROR_LINE(kSource, "%s still running after %d ms", output->GetClassname().c_str(),
                  static_cast<int>(kOutputThreadJoin.count()));
  return false;
}

void JoinOutputThreads() {
  NotifyVibratorManager* vibrator = NotifyVibratorManager::Peek();
  const bool vibratorEnded = JoinOutputThread(vibrator);
  DeviceThread* const outputs[] = {NotifyLedsManager::Peek(), NotifySoundManager::Peek(), KeptDisplay()};
  for (DeviceThread* output : outputs) JoinOutputThread(output);
  if (vibrator == nullptr) return;
  // The motor is off before the end: switched off here when its thread
  // never ran (a shut-down during the start-up; not by the destructor at
  // the exit), and again when the thread is still in a pass, whose own off
  // would be refused once the shut-down ends.
  if (vibratorEnded) {
    vibrator->SwitchOffForGood();
  } else {
    vibrator->SwitchOffAgain();
  }
}

// The shut-down steps, on the shut-down thread.
void ShutDown(const ShutdownThread::Request& request) {
  const int sig = request.signal;
  const Clock& clock = ShutdownClock();
  Neighbours& neighbours = Neighbours::Get();

  neighbours.MpkgTxStart(false);

  const char* name = SignalName(sig);
  std::printf("Sig Handler %s %s \n", name, request.threadName);
  DeviceDebug::PrintStack(name, request.stack);

  // The start-up stops at its next step; the one in progress (a card check,
  // say) ends before the managers it may start are stopped.
  if (!StartupGate::Shut(kStartupStepWait)) {
    KORA_ERROR_LINE(kSource, "start-up step still running after %d ms", static_cast<int>(kStartupStepWait.count()));
  }

  const bool canPath = CanPath();
  Clock::SteadyTime closeStart{};
  if (canPath) {
    SetGpio(kGpioPB14);
    closeStart = clock.SteadyNow();
  }

  neighbours.DataManagerDeInit();
  DestroyThreads();
  // A thread that was only told to stop and is still in a pass (the Wi-Fi
  // module manager bringing its access point up, say) runs no command
  // after the shut-down.
  DeviceRunner::OnlyForCurrentThread();
  DeviceDebug::Print(DeviceDebug::White, "KORA Signal(%s) exit.\n%s\n", name, "");

  // The ring stops taking lines and saves its index; the object stays for
  // threads that were only told to stop and may still log.
  if (LogSaveManager* ring = LogSaveManager::Peek()) ring->Close();
  LogSaveManager::Release();

  long closeTime = 0;
  if (canPath) {
    closeTime = static_cast<long>(std::chrono::duration_cast<milliseconds>(clock.SteadyNow() - closeStart).count());
  } else {
    SetGpio(kGpioPB14);
  }
  DeviceDebug::Print(DeviceDebug::White, "from Close Start to Close End %ld%s\n", closeTime, "");

  if (canPath) {
    neighbours.MpkgSuperCapOff(kSuperCapOffDelay);
    DeviceDebug::Print(DeviceDebug::White, "Sys Power Off%s\n", "");
    HostEffects::PowerOff();
  }
  SetGpio(kGpioPB15);
  if (sig == SIGUSR1 || sig == SIGUSR2) {
    HostEffects::PowerOff();
  } else {
    clock.SleepFor(kBeforeReboot);
    HostEffects::Reboot();
  }
  // Threads that were only told to stop may still run: no static
  // destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(sig);
}

// Raised by this thread's own fault or abort (not sent from elsewhere).
bool IsOwnFault(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGSYS:
    case SIGABRT:
      break;
    default:
      return false;
  }
  if (info == nullptr || info->si_code > 0) return true;  // the kernel's, for this thread's instruction
  return info->si_code == SI_TKILL && info->si_pid == getpid();  // abort() and raise()
}

[[noreturn]] void Park() {
  DeviceThread::ParkCurrent();
  StartupGate::OnThreadParked();
  for (;;) pause();
}

void WriteStderr(const char* text) {
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) {
    // Nothing more can be done from here.
  }
}

void OnSignal(int sig, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  const bool ownFault = IsOwnFault(sig, info);
  if (ownFault && ShutdownThread::IsCurrent()) {
    // The shut-down itself failed: there is no one left to finish it.
    WriteStderr("kora7: fault in the shut-down thread\n");
    _exit(sig);
  }
  SignalHandler(sig);
  if (ownFault) Park();
  errno = savedErrno;
}

}  // namespace

const char* SignalName(int sig) {
  for (const SignalNameRow& row : kSignalNames) {
    if (row.number == sig) return row.name;
  }
  return kNoSignalName;
}

const char* PowerOffReasonName(int reason) {
  const bool known = reason >= 0 && reason < static_cast<int>(sizeof(kReasons) / sizeof(kReasons[0]));
  return known ? kReasons[reason].name : kOtherReason.name;
}

int PowerOffReasonSignal(int reason) {
  const bool known = reason >= 0 && reason < static_cast<int>(sizeof(kReasons) / sizeof(kReasons[0]));
  return known ? kReasons[reason].signal : kOtherReason.signal;
}

bool ShutdownStarted() { return gOnce.load() != 0; }

void SetShutdownClock(const Clock& clock) { gClock.store(&clock); }

void SetSignal() {
  if (!ShutdownThread::Start(&ShutDown)) {
    KORA_ERROR_LINE(kSource, "cannot start the shut-down thread: signals end the process at once");
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = &OnSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kHandledSignals) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void SignalHandler(int sig) {
  if (gOnce.exchange(1) != 0) return;
  if (!ShutdownThread::Wake(sig)) {
    WriteStderr("kora7: no shut-down thread, ending at once\n");
    _exit(sig);
  }
}

void DestroyThreads() {
  Neighbours& neighbours = Neighbours::Get();
  ConfigManager* config = ConfigManager::Peek();
  const int fmsFormat = config != nullptr ? config->GetCalibConf()->Miscellaneous.FMSFormat : 0;

  if (!CanPath()) {
    std::printf("Get Micom Renew %d\n", 0);
    neighbours.SerialMicomStopWatchdog();
  }
  if (g_factory_mode) {
    neighbours.ManufactureDelete();
    return;
  }
  neighbours.NetworkManagerStopZUNARec();
  neighbours.RecordManagerStop();
  UnmountCard(ShutdownClock());

  if (NotifyManager* notify = NotifyManager::Peek()) notify->ThreadStop();
  neighbours.DeviceManagerStop();
  neighbours.NetworkManagerStop();
  StopDisplay();

  JoinWarningThread();
  JoinOutputThreads();
  StopServiceThread();

  neighbours.FleetBackEndDelete(fmsFormat);
  RecordManager::Destroy();
  CameraFactory::Destroy();
  CodecManager::Destroy();
  if (DsmManager* dsm = DsmManager::Peek()) dsm->DeinitDSM();
}

void RequestPowerOff(DSM_REASON_POWEROFF_TYPE reason) {
  DeviceDebug::Print(DeviceDebug::White, "%s\n%s\n", PowerOffReasonName(reason), "");
  if (ShutdownThread::IsCurrent()) return;
  // Marked before the signal, so a step that stops this thread's object
  // never waits for it.
  DeviceThread::ParkCurrent();
  StartupGate::OnThreadParked();
  raise(PowerOffReasonSignal(reason));
  for (;;) pause();
}
