// The shut-down, each scenario in a forked child with its own board root:
// the handlers installed, a recording double for the neighbouring
// subsystems (its calls written to <root>/.board/steps.log, where the
// driven sleeper also notes its waits), the child's console in
// <root>/.board/console.log. The parent looks at what a user of the board
// could see: the exit status, the power-state record, the GPIO files, the
// executor's log and the console.
#include "main/kora/shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/dsm_td1.h"
#include "main/kora/system/log_save_manager.h"
#include "main/kora/warning/notify_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/warning/recording_outputs.h"
#include "tests/support/child_process.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns whatever could be read, or an empty string when the file cannot be opened, so a missing
// file and an empty file look the same to the callers. It reads in 4096-byte chunks and stops at
// the first read that returns 0 or an error.
std::string ReadAll(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

void AppendLine(const std::string& path, const std::string& line) {
  // Each call opens with O_APPEND and closes again, so lines from the neighbour double, the hooks
  // and the sleeper land in steps.log in the order the calls happen. If the open fails, the line
  // is silently dropped.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
    // The parent sees the line missing.
  }
  close(fd);
}

// A driven clock whose waits are noted as "sleep <ms>" and pass at once.
class RecordingSleeper : public FakeClock {
 public:
  explicit RecordingSleeper(std::string path) : mPath(std::move(path)) {}
  // Notes the wait in whole milliseconds before handing it to FakeClock, so the line sits in
  // steps.log at the point of the shut-down where the wait was asked for. For example, a 30 s wait
  // is written as "sleep 30000".
  void SleepFor(std::chrono::nanoseconds duration) const override {
    AppendLine(mPath, "sleep " + std::to_string(std::chrono::duration_cast<milliseconds>(duration).count()));
    FakeClock::SleepFor(duration);
  }

 private:
  std::string mPath;
};

// A thread that faults on its own: a write to a read-only page.
class FaultyWorker : public DeviceThread {
 public:
  // The Sig Handler line in the console shows this name, and the fault test looks for it there.
  FaultyWorker() { SetClassname("FaultyWorker"); }
  ~FaultyWorker() override { StopUntilExit(); }
  void Run() override {
    // The page is mapped read-only, so the store through it on the next line raises SIGSEGV on
    // this worker's own thread. The handler therefore sees the fault as coming from FaultyWorker.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
};

// A thread that asks for a power-off from its Run.
class PowerOffRequester : public DeviceThread {
 public:
  // The name set here differs from the class name, and the tests look for "PowerRequester" in the
  // console.
  PowerOffRequester() { SetClassname("PowerRequester"); }
  ~PowerOffRequester() override { StopUntilExit(); }
  // The power-off is asked for from inside the thread's own Run, not from the main thread.
  void Run() override { RequestPowerOff(POWEROFF); }
};

// One device run: its root, the child and what it left behind.
class DeviceRun {
 public:
  using Body = std::function<void(RecordingNeighbours& neighbours, SharedData& board)>;

  // The child's stderr goes to child.err, so failing expectations can print it next to the
  // console.
  DeviceRun() { mChild.SetStderr(mRoot.Path("/.board/child.err")); }

  // The child prepares the device (board, settings, the handlers) on the
  // CAN path or the serial path, runs `body`, says it is ready and parks
  // like Dsm.
  void Start(bool canPath, const Body& body) {
    // Both paths are built in the parent and captured by value, so the child's lambda has its own
    // copies after the fork.
    const std::string steps = StepsPath();
    const std::string console = mRoot.Path("/.board/console.log");
    ASSERT_TRUE(mChild.Start([steps, console, canPath, body] {
      // Standard output is moved to console.log, truncated at each run. Line buffering writes
      // every finished line out at its newline instead of holding it in a full buffer.
      const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(out, STDOUT_FILENO);
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      RecordingNeighbours neighbours;
      // Every call the double receives is also written to steps.log, and that file is what the
      // parent compares.
      neighbours.MirrorTo(steps);
      // 100 is not a signal number, so a board that fails to initialise cannot be mistaken for any
      // of the expected exit statuses.
      if (!Singleton<SharedManager>::Instance()->Init()) _exit(100);
      SharedData& board = *SharedManager::Board();
      // This flag selects the path: true is the CAN path and false is the serial path. The console
      // echoes it as "Get Micom Renew 0".
      board.MicomRenew = canPath;
      ConfigManager::Instance();
      // The sleeper is static so it outlives this lambda while the handlers use it. The clock must
      // be set before SetSignal, so that every wait of the shut-down goes through the recorder.
      static RecordingSleeper sleeper(steps);
      SetShutdownClock(sleeper);
      SetSignal();
      // The body runs after the handlers are installed, so any power-off it asks for is handled at
      // once. In that case the child can end before it ever says it is ready.
      body(neighbours, board);
      // Readiness is announced only after the body has registered its hooks, so a signal the
      // parent sends after WaitReady finds everything in place.
      ChildProcess::NotifyReady();
      // The child never returns from here; it can only end through the shut-down.
      for (;;) pause();
    }));
  }

  bool WaitReady() { return mChild.WaitReady(); }
  std::optional<int> Wait() { return mChild.Wait(); }
  bool Signal(int signal) { return mChild.Signal(signal); }

  std::string StepsPath() const { return mRoot.Path("/.board/steps.log"); }
  std::string Steps() const { return mRoot.ReadFile("/.board/steps.log"); }
  std::string Console() const { return mRoot.ReadFile("/.board/console.log"); }
  std::string Errors() const { return mRoot.ReadFile("/.board/child.err"); }
  // This is the power-state record; each request writes one line, either "poweroff" or "reboot".
  std::string PowerState() const { return mRoot.ReadFile("/.board/power-state"); }
  std::string Gpio(const char* name) const { return mRoot.ReadFile(std::string("/sys/class/gpio_sw/") + name + "/data"); }
  const TestRoot& root() const { return mRoot; }

 private:
  TestRoot mRoot;
  ChildProcess mChild;
};

// The neighbour steps of a whole shut-down.
const char kSerialSteps[] =
    "mpkgTxStart 0\n"
    "DataManager::OnDeInit\n"
    "SerialMicomTx::stop_watchdog\n"
    "NetworkManager::StopZUNARec\n"
    "RecordManager::ThreadStop\n"
    "DeviceManager::ThreadStop\n"
    "NetworkManager::ThreadStop\n"
    "FleetBackEnd::Delete 0\n";

TEST(ShutdownTest, PowerOffRequestsEndWithTheReasonsSignal) {
  struct Case {
    int reason;
    int status;
    const char* name;
    const char* signalName;
    const char* power;
    bool waits;
  };
  // The expected statuses are Linux signal numbers: 10 is SIGUSR1, 12 is SIGUSR2 and 3 is SIGQUIT.
  // Reason 9 has no name and ends like the other SIGUSR2 reasons. Only reason 4 writes "reboot"
  // and adds the 30000 ms wait.
  const Case cases[] = {
      {0, 10, "POWEROFF", "SIGUSR1-POWEROFF", "poweroff\n", false},
      {1, 12, "POWEROFF_THERMAL", "SIGUSR2-REBOOT", "poweroff\n", false},
      {2, 12, "POWEROFF_MANUFACTURE", "SIGUSR2-REBOOT", "poweroff\n", false},
      {3, 12, "POWEROFF_SERIAL_RESET", "SIGUSR2-REBOOT", "poweroff\n", false},
      {4, 3, "DSM_REASON_POWEROFF_REBOOT", "SIGQUIT", "reboot\n", true},
      {5, 10, "DSM_REASON_POWEROFF_FWUP", "SIGUSR1-POWEROFF", "poweroff\n", false},
      {9, 12, "", "SIGUSR2-REBOOT", "poweroff\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("reason " + std::to_string(c.reason));
    // Each case gets a fresh root and child, so no files carry over from the previous reason.
    DeviceRun device;
    // There is no WaitReady here, because the body asks for the power-off itself, before readiness
    // is announced.
    device.Start(false, [&c](RecordingNeighbours&, SharedData&) {
      RequestPowerOff(static_cast<DSM_REASON_POWEROFF_TYPE>(c.reason));
    });
    const auto status = device.Wait();
    ASSERT_TRUE(status.has_value()) << device.Console() << device.Errors();
    EXPECT_EQ(*status, c.status) << device.Console() << device.Errors();
    const std::string console = device.Console();
    // The reason's name is printed after "] " and followed by an empty line.
    EXPECT_NE(console.find(std::string("] ") + c.name + "\n\n"), std::string::npos) << console;
    EXPECT_NE(console.find(std::string("Sig Handler ") + c.signalName + " "), std::string::npos) << console;
    EXPECT_NE(console.find(std::string("KORA Signal(") + c.signalName + ") exit."), std::string::npos);
    // The elapsed figure is 0 for every reason, including the one whose steps contain the 30000 ms
    // wait.
    EXPECT_NE(console.find("from Close Start to Close End 0\n"), std::string::npos);
    EXPECT_EQ(device.PowerState(), c.power);
    EXPECT_EQ(device.Steps(), std::string(kSerialSteps) + (c.waits ? "sleep 30000\n" : ""));
    // Both GPIO files hold 1 after every reason.
    EXPECT_EQ(device.Gpio("PB14"), "1\n");
    EXPECT_EQ(device.Gpio("PB15"), "1\n");
  }
}

TEST(ShutdownTest, SignalNamesAndReasons) {
  EXPECT_STREQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_STREQ(SignalName(SIGUSR2), "SIGUSR2-REBOOT");
  EXPECT_STREQ(SignalName(SIGTTIN), "SIGTTIN");
  EXPECT_STREQ(SignalName(SIGSYS), "SIGSYS");
  // SIGPIPE, 0, 32 and -3 all fall outside the named set and all give "NO_SIG".
  EXPECT_STREQ(SignalName(SIGPIPE), "NO_SIG");
  EXPECT_STREQ(SignalName(0), "NO_SIG");
  EXPECT_STREQ(SignalName(32), "NO_SIG");
  EXPECT_STREQ(SignalName(-3), "NO_SIG");
  // An unknown reason such as -1 has an empty name and maps to SIGUSR2.
  EXPECT_STREQ(PowerOffReasonName(-1), "");
  EXPECT_EQ(PowerOffReasonSignal(-1), SIGUSR2);
}

TEST(ShutdownTest, SerialPathTermSetsBothGpiosAndRebootsAfterThirtySeconds) {
  DeviceRun device;
  device.Start(false, [](RecordingNeighbours&, SharedData&) {});
  // The parent waits for readiness first. A SIGTERM sent earlier would reach a child whose
  // handlers are not yet installed.
  ASSERT_TRUE(device.WaitReady());
  ASSERT_TRUE(device.Signal(SIGTERM));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  // The exit status equals the number of the signal that started the shut-down.
  EXPECT_EQ(*status, SIGTERM) << device.Console() << device.Errors();
  EXPECT_EQ(device.PowerState(), "reboot\n");
  EXPECT_EQ(device.Gpio("PB14"), "1\n");
  EXPECT_EQ(device.Gpio("PB15"), "1\n");
  EXPECT_EQ(device.Steps(), std::string(kSerialSteps) + "sleep 30000\n");
  const std::string console = device.Console();
  EXPECT_NE(console.find("Get Micom Renew 0\n"), std::string::npos) << console;
  EXPECT_NE(console.find("Sig Handler SIGTERM "), std::string::npos) << console;
  // The serial path never prints "Sys Power Off"; the path test shows that only the CAN path does.
  EXPECT_EQ(console.find("Sys Power Off"), std::string::npos);
}

// Notes the PB14 file at the first neighbour call after the stack (the web
// command socket's close), to see whether it was set before the managers.
void NotePb14AtSocketClose(RecordingNeighbours& neighbours, const std::string& pb14, const std::string& steps) {
  // The double writes the call's line before the hook runs, so "PB14=<value>" comes right after
  // "DataManager::OnDeInit". The trailing newline is stripped, and a missing file gives "PB14=".
  neighbours.OnCall("DataManager::OnDeInit", [pb14, steps] {
    std::string text = ReadAll(pb14);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    AppendLine(steps, "PB14=" + text);
  });
}

TEST(ShutdownTest, PathDecidesWhenPb14IsSetAndWhetherItPowersOffFirst) {
  struct Case {
    bool canPath;
    int signal;
    const char* pb14AtSocketClose;
    const char* power;
    bool superCapOff;
  };
  // On the serial path PB14 is still 0 at this step. On the CAN path it is already 1, the
  // super-capacitor is switched off and "poweroff" is written ahead of the signal's own record.
  // For example, CAN with SIGTERM gives "poweroff" then "reboot".
  const Case cases[] = {
      {false, SIGTERM, "0", "reboot\n", false},
      {true, SIGTERM, "1", "poweroff\nreboot\n", true},
      {true, SIGUSR1, "1", "poweroff\npoweroff\n", true},
      {false, SIGUSR2, "0", "poweroff\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.canPath ? "CAN" : "serial") + " signal " + std::to_string(c.signal));
    DeviceRun device;
    // The GPIO path is taken from the root in the parent, so the hook in the child reads the same
    // file the parent checks afterwards.
    const std::string pb14 = device.root().Path("/sys/class/gpio_sw/PB14/data");
    const std::string steps = device.StepsPath();
    device.Start(c.canPath, [pb14, steps](RecordingNeighbours& neighbours, SharedData&) {
      NotePb14AtSocketClose(neighbours, pb14, steps);
    });
    ASSERT_TRUE(device.WaitReady());
    ASSERT_TRUE(device.Signal(c.signal));
    const auto status = device.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.signal) << device.Console() << device.Errors();
    EXPECT_EQ(device.PowerState(), c.power);
    EXPECT_EQ(device.Gpio("PB14"), "1\n");
    EXPECT_EQ(device.Gpio("PB15"), "1\n");
    const std::string log = device.Steps();
    EXPECT_NE(log.find(std::string("DataManager::OnDeInit\nPB14=") + c.pb14AtSocketClose + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("mpkgSuperCapOff 3000\n") != std::string::npos, c.superCapOff) << log;
    // Only the CAN path skips stop_watchdog, so "absent" must equal canPath.
    EXPECT_EQ(log.find("SerialMicomTx::stop_watchdog") == std::string::npos, c.canPath) << log;
    const std::string console = device.Console();
    EXPECT_EQ(console.find("Sys Power Off\n") != std::string::npos, c.canPath) << console;
  }
}

TEST(ShutdownTest, LogRingIsClosedAfterTheManagersAndBeforeThePowerRequest) {
  DeviceRun device;
  // The log ring is started in the body, so the shut-down has a ring to save and close.
  device.Start(true, [](RecordingNeighbours&, SharedData&) { LogSaveManager::Instance()->Init(); });
  ASSERT_TRUE(device.WaitReady());
  ASSERT_TRUE(device.Signal(SIGHUP));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, SIGHUP);
  const std::string console = device.Console();
  const size_t exitLine = console.find("KORA Signal(SIGHUP) exit.");
  const size_t saved = console.find("LOGSAVE CRC");
  const size_t closeLine = console.find("from Close Start to Close End ");
  ASSERT_NE(exitLine, std::string::npos) << console;
  ASSERT_NE(saved, std::string::npos) << console;
  // Expected order: the exit line first, then the ring's saved CRC, then the close-time line.
  EXPECT_LT(exitLine, saved);
  EXPECT_LT(saved, closeLine);
}

TEST(ShutdownTest, TwoSignalsAtOnceRunOneShutDown) {
  DeviceRun device;
  device.Start(false, [](RecordingNeighbours&, SharedData&) {
    // This counter lives on the body's stack. The body never returns, so both threads can keep
    // using it.
    std::atomic<int> waiting{0};
    auto request = [&waiting](DSM_REASON_POWEROFF_TYPE reason) {
      ++waiting;
      // Each thread spins until both have arrived, so the two requests are issued as close
      // together as possible.
      while (waiting.load() < 2) {
      }
      RequestPowerOff(reason);
    };
    std::thread(request, POWEROFF).detach();
    std::thread(request, DSM_REASON_POWEROFF_REBOOT).detach();
    // The body never returns, so readiness is never announced; the parent only waits for the exit.
    for (;;) pause();
  });
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  const std::string console = device.Console();
  size_t handlers = 0;
  // Each search starts one past the previous hit, so every "Sig Handler " line is counted exactly
  // once.
  for (size_t at = console.find("Sig Handler "); at != std::string::npos; at = console.find("Sig Handler ", at + 1)) {
    ++handlers;
  }
  EXPECT_EQ(handlers, 1u) << console;
  // Which request wins is not fixed. The power-state and the steps are checked against whichever
  // signal ended the process.
  ASSERT_TRUE(*status == SIGUSR1 || *status == SIGQUIT) << *status;
  EXPECT_EQ(device.PowerState(), *status == SIGUSR1 ? "poweroff\n" : "reboot\n");
  EXPECT_EQ(device.Steps(), std::string(kSerialSteps) + (*status == SIGQUIT ? "sleep 30000\n" : ""));
}

TEST(ShutdownTest, SignalDuringTheShutDownIsIgnored) {
  DeviceRun device;
  device.Start(false, [](RecordingNeighbours& neighbours, SharedData&) {
    // A SIGUSR1 sent in the middle of the manager stops must leave the SIGTERM shut-down
    // unchanged: the same status, a single "reboot" and the same steps.
    neighbours.OnCall("RecordManager::ThreadStop", [] { kill(getpid(), SIGUSR1); });
  });
  ASSERT_TRUE(device.WaitReady());
  ASSERT_TRUE(device.Signal(SIGTERM));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, SIGTERM);
  EXPECT_EQ(device.PowerState(), "reboot\n");
  EXPECT_EQ(device.Steps(), std::string(kSerialSteps) + "sleep 30000\n");
}

// Processor time of the whole process in milliseconds.
long ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  // Seconds and nanoseconds are folded into milliseconds. For example, 2 s plus 345678901 ns gives
  // 2345.
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TEST(ShutdownTest, FaultInAWorkerLogsItsStackAndEndsWithItsSignal) {
  DeviceRun device;
  const std::string steps = device.StepsPath();
  device.Start(false, [steps](RecordingNeighbours& neighbours, SharedData&) {
    // While the shut-down runs, the faulting thread must not run again.
    neighbours.OnCall("RecordManager::ThreadStop", [steps] {
      // This measures CPU time across the 300 ms wall-clock sleep. A thread that kept running the
      // faulting store would use close to all of it, and the bound below is 100 ms.
      const long before = ProcessCpuMs();
      std::this_thread::sleep_for(milliseconds(300));
      AppendLine(steps, "cpu " + std::to_string(ProcessCpuMs() - before));
    });
    // The worker is static so its object outlives the body while its thread runs.
    static FaultyWorker worker;
    worker.Start(0, 0);
  });
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value()) << device.Console();
  EXPECT_EQ(*status, SIGSEGV) << device.Console() << device.Errors();
  const std::string console = device.Console();
  // The thread's name is followed by a space and then the end of the line.
  EXPECT_NE(console.find("Sig Handler SIGSEGV FaultyWorker \n"), std::string::npos) << console;
  const size_t top = console.find("=== SIGSEGV ===");
  ASSERT_NE(top, std::string::npos) << console;
  // The stack runs through the handler into the faulting Run.
  EXPECT_NE(console.find("FaultyWorker3Run", top), std::string::npos) << console;
  EXPECT_EQ(device.PowerState(), "reboot\n");
  const std::string log = device.Steps();
  const size_t cpu = log.find("cpu ");
  ASSERT_NE(cpu, std::string::npos) << log;
  // The number after "cpu " is the CPU time, in milliseconds, that the whole process used during
  // the 300 ms sleep.
  EXPECT_LT(std::stol(log.substr(cpu + 4)), 100) << log;
}

TEST(ShutdownTest, RequesterWhoseObjectAStepDeletesIsNotWaitedFor) {
  DeviceRun device;
  device.Start(false, [](RecordingNeighbours& neighbours, SharedData&) {
    // The requester is a raw allocation because the hook below is the only place that deletes it.
    auto* requester = new PowerOffRequester();
    // The fleet back-end's deletion stands for any step that deletes the
    // object of the thread that asked.
    neighbours.OnCall("FleetBackEnd::Delete", [requester] { delete requester; });
    // The thread starts only after the hook is registered, so the deletion step exists before its
    // request arrives.
    requester->Start(0, 0);
  });
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value()) << device.Console();
  EXPECT_EQ(*status, SIGUSR1) << device.Console() << device.Errors();
  EXPECT_NE(device.Console().find("Sig Handler SIGUSR1-POWEROFF PowerRequester \n"), std::string::npos);
  // The requester's name is padded inside the brackets. The line shows that its thread was left
  // parked rather than joined.
  EXPECT_NE(device.Console().find("[[PowerRequester                     ]] parked, not waited for"), std::string::npos)
      << device.Console();
  EXPECT_EQ(device.PowerState(), "poweroff\n");
}

TEST(ShutdownTest, FactoryModeDeletesOnlyTheFactoryTest) {
  DeviceRun device;
  // In factory mode the steps end with Manufacture::Delete after stop_watchdog. None of the
  // ThreadStop calls or the back-end deletion happen.
  device.Start(false, [](RecordingNeighbours&, SharedData&) { g_factory_mode = 1; });
  ASSERT_TRUE(device.WaitReady());
  ASSERT_TRUE(device.Signal(SIGUSR2));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, SIGUSR2);
  EXPECT_EQ(device.Steps(),
            "mpkgTxStart 0\nDataManager::OnDeInit\nSerialMicomTx::stop_watchdog\nManufacture::Delete\n");
  EXPECT_EQ(device.PowerState(), "poweroff\n");
}

TEST(ShutdownTest, CardIsUnmountedAfterTheRecorderStoppedWhenItHoldsRecordings) {
  // The executor answers unmount requests and logs them as "tool umount <path>"; this test only
  // works inside the board's namespaces.
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
  for (bool recordings : {true, false}) {
    SCOPED_TRACE(recordings ? "NOR present" : "NOR absent");
    DeviceRun device;
    ExecutorProcess executor(device.root());
    ASSERT_TRUE(executor.Start()) << executor.Output();
    if (recordings) {
      // The card counts as holding recordings only when the NOR directory exists and the mount
      // table lists the card.
      ASSERT_EQ(mkdir(device.root().Path("/mnt/sdcard/NOR").c_str(), 0755), 0);
      // The card is mounted (the board's mount table says so).
      device.root().WriteFile("/proc/mounts", device.root().Path("/dev/mmcblk0p1") + " " +
                                                  device.root().Path("/mnt/sdcard") + " vfat rw,nosuid 0 0\n");
    }
    const std::string executorLog = device.root().Path("/.board/executor.log");
    const std::string steps = device.StepsPath();
    device.Start(false, [executorLog, steps](RecordingNeighbours& neighbours, SharedData&) {
      neighbours.OnCall("RecordManager::ThreadStop", [executorLog, steps] {
        // This reads the executor's log at the moment of the recorder's stop. "still mounted"
        // shows the unmount comes after the recorder has stopped.
        const bool unmounted = ReadAll(executorLog).find("umount") != std::string::npos;
        AppendLine(steps, unmounted ? "card already unmounted" : "card still mounted");
      });
    });
    ASSERT_TRUE(device.WaitReady());
    ASSERT_TRUE(device.Signal(SIGUSR1));
    const auto status = device.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, SIGUSR1) << device.Console() << device.Errors();
    const std::string card = device.root().Path("/mnt/sdcard");
    const bool unmounted = executor.Log().find("tool umount " + card + "\n") != std::string::npos;
    EXPECT_EQ(unmounted, recordings) << executor.Log();
    const std::string log = device.Steps();
    // With recordings, a 500 ms wait follows the unmount before DeviceManager::ThreadStop. Without
    // them there is no wait, and the executor receives no unmount request at all.
    EXPECT_NE(log.find("RecordManager::ThreadStop\ncard still mounted\n" +
                       std::string(recordings ? "sleep 500\n" : "") + "DeviceManager::ThreadStop\n"),
              std::string::npos)
        << log;
    // The console names the card's on-board path, while the executor receives the path under the
    // root.
    EXPECT_EQ(device.Console().find("Unmount /mnt/sdcard \n") != std::string::npos, recordings);
    EXPECT_EQ(device.Console().find("error: umount"), std::string::npos) << device.Console();
  }
}

TEST(ShutdownTest, FailedUnmountIsLoggedAndTheShutDownGoesOn) {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
  // Removing the queue first leaves no executor to answer, even if an earlier test left one
  // behind. The unmount then fails with -1.
  ExecutorProcess::RemoveQueue();
  DeviceRun device;  // no executor answers
  ASSERT_EQ(mkdir(device.root().Path("/mnt/sdcard/NOR").c_str(), 0755), 0);
  device.Start(false, [](RecordingNeighbours&, SharedData&) {});
  ASSERT_TRUE(device.WaitReady());
  ASSERT_TRUE(device.Signal(SIGUSR1));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, SIGUSR1);
  EXPECT_NE(device.Console().find("shutdown:UnmountCard:"), std::string::npos) << device.Console();
  EXPECT_NE(device.Console().find("error: umount /mnt/sdcard failed (-1)"), std::string::npos) << device.Console();
  // The failed unmount is only logged; the power-off record is still written.
  EXPECT_EQ(device.PowerState(), "poweroff\n");
  ExecutorProcess::RemoveQueue();
}

TEST(ShutdownTest, WarningThreadIsStoppedAndJoinedBeforeTheBackEndGoes) {
  DeviceRun device;
  const std::string steps = device.StepsPath();
  device.Start(false, [steps](RecordingNeighbours& neighbours, SharedData&) {
    // Static locals can be used inside the hook lambda without being captured, so the hook still
    // reaches notify after the body returns.
    static RecordingOutputs outputs;
    static NotifyManager* notify = new NotifyManager(outputs, Clock::System());
    // On failure, ASSERT_TRUE returns from the body early, and the steps then lack the note the
    // parent expects.
    ASSERT_TRUE(NotifyManager::Adopt(notify));
    notify->Start(0, 0);
    neighbours.OnCall("FleetBackEnd::Delete", [steps] {
      AppendLine(steps, notify->IsRunning() ? "NotifyMTh running" : "NotifyMTh joined");
    });
  });
  ASSERT_TRUE(device.WaitReady());
  ASSERT_TRUE(device.Signal(SIGUSR1));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, SIGUSR1);
  // The note must come right after the back-end deletion and report the warning thread as already
  // joined.
  EXPECT_NE(device.Steps().find("FleetBackEnd::Delete 0\nNotifyMTh joined\n"), std::string::npos) << device.Steps();
}

TEST(ShutdownTest, WarningThreadStuckInAPassIsWaitedForAtMostTwoSeconds) {
  DeviceRun device;
  const std::string steps = device.StepsPath();
  device.Start(false, [steps](RecordingNeighbours& neighbours, SharedData& board) {
    static RecordingOutputs outputs;
    static NotifyManager* notify = new NotifyManager(outputs, Clock::System());
    ASSERT_TRUE(NotifyManager::Adopt(notify));
    // The recorder never answers the warning's clip.
    neighbours.OnCall("RecordManager::Send", [] {
      for (;;) pause();
    });
    // The board state set here, together with the Process call below, leads the warning thread to
    // RecordManager::Send, as the wait at the end of the body confirms.
    board.SetRecord(true);
    board.SetPfid(0x40);
    notify->Start(0, 0);
    notify->Process(DSM_OPERATION_DETECT, 0);
    neighbours.OnCall("FleetBackEnd::Delete", [steps] {
      AppendLine(steps, notify->IsRunning() ? "NotifyMTh running" : "NotifyMTh joined");
    });
    while (neighbours.Count("RecordManager::Send") == 0) std::this_thread::sleep_for(milliseconds(5));
  });
  ASSERT_TRUE(device.WaitReady());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(device.Signal(SIGUSR1));
  const auto status = device.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, SIGUSR1) << device.Console() << device.Errors();
  // 1900 ms leaves margin below the 2000 ms limit the error line reports.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1900));
  // After the limit the shut-down goes on without the thread: the thread is still running when the
  // back end is deleted.
  EXPECT_NE(device.Steps().find("FleetBackEnd::Delete 0\nNotifyMTh running\n"), std::string::npos) << device.Steps();
  EXPECT_NE(device.Console().find("error: NotifyMTh still in a pass after 2000 ms"), std::string::npos)
      << device.Console();
}

}  // namespace
