// The device's main job end to end: scenarios of sim/scenarios run headless
// on boards of their own (the real kora7, camera, algorithm, executor and
// system bus in fresh namespaces), checked only from outside: the account,
// the disk audio, the vibrator and LED files, D-Bus answers, the console
// and what is left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Has;
using account_text::InOrder;

using std::chrono::seconds;

// The start-up sounds: the player's own and the service thread's.
const std::vector<std::string> kStartupSounds = {"WARN/0001.wav", "WARN/0010.wav"};

// The LED pair (red, green; 0 lit) shows monitoring, green alone, once the
// self-test passed, and keeps it to the end.
::testing::AssertionResult LedsShowMonitoring(const ScenarioRun& run) {
  bool monitoring = false;
  for (const ScenarioRun::Change& change : run.LedChanges()) {
    if (change.value == "0x00000001 0x00000000") {
      monitoring = true;
    } else if (monitoring) {
      return ::testing::AssertionFailure() << "the LEDs left monitoring at " << change.at - run.Zero().value_or(0)
                                           << " s: " << change.value;
    }
  }
  if (!monitoring) return ::testing::AssertionFailure() << "the LEDs never showed monitoring";
  return ::testing::AssertionSuccess();
}

// dbus-send to the device's service on the board's system bus.
std::string AskService(const TestRoot& root, const std::string& request, int* status) {
  BoardProcess peer(root, false);
  peer.SetEnv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.Path("/run/dbus/system_bus_socket"));
  if (!peer.Start({"/usr/bin/dbus-send", "--system", "--print-reply", "--reply-timeout=5000",
                   "--dest=kora7.method.servicemgr", "/kora7/method/objservicemgr", "kora7.method.get.read",
                   "string:" + request})) {
    *status = -1;
    return "";
  }
  *status = peer.Wait().value_or(-1);
  return peer.Output();
}

// Every board with a camera encodes: one encoder per recorded camera at the
// normal recording profile, the microphone's sound (or, without one,
// the account says so), the thread "CodecMTh" in kora7, joined by the
// power-off.
struct RecordingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> encoders;  // the account's lines
  bool microphone;
};

// The board as run-board starts it by default: one camera, a microphone.
// The quiet board checks its encoding (a board of its own would run the
// same scenario in the same environment again).
const RecordingCase kOneCamera{
    "one_camera", {}, {"recording: encoder ch 0 1280x720 → 1280x720, 30 fps, 4823449 bit/s"}, true};

// While the board runs: the encode stage's thread in kora7.
bool EncodeStageRuns(const ScenarioRun& run) {
  return WaitUntil([&] {
    const std::vector<std::string> threads = run.ThreadsOf("kora7");
    return std::find(threads.begin(), threads.end(), "CodecMTh") != threads.end();
  });
}

// After the power-off: the encoders and the microphone as the case has
// them, the encode stage joined before the device ended, the sound path's
// mixer switched on.
// The start times (YYYYMMDD_HHMMSS) of the normal recordings on the card
// tagged `tag`.
std::set<std::string> NormalStarts(const TestRoot& root, const std::string& tag) {
  const std::string suffix = "_" + tag + ".mp4";
  std::set<std::string> starts;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root.Path("/mnt/sdcard/NOR"), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 15 + suffix.size() && name.compare(15, std::string::npos, suffix) == 0) {
      starts.insert(name.substr(0, 15));
    }
  }
  return starts;
}

void ExpectEncodedUntilThePowerOff(const ScenarioRun& run, const RecordingCase& c) {
  const std::string account = run.Account();
  size_t encoders = 0;
  for (size_t at = account.find("recording: encoder"); at != std::string::npos;
       at = account.find("recording: encoder", at + 1)) {
    ++encoders;
  }
  EXPECT_EQ(encoders, c.encoders.size()) << account;
  for (const std::string& encoder : c.encoders) EXPECT_TRUE(Has(account, encoder)) << account;
  EXPECT_EQ(Has(account, "recording: no microphone"), !c.microphone) << account;
  // The power-off joins the encode stage before the device ends.
  EXPECT_TRUE(InOrder(run.KoraLog(), {"Sig Handler SIGUSR1-POWEROFF",
                                      "[[CodecMTh                           ]] stopping",
                                      "KORA Signal(SIGUSR1-POWEROFF) exit."}))
      << run.KoraLog();
  EXPECT_FALSE(Has(run.KoraLog(), "destroyed while its thread runs"));
  // Both cameras' files of a minute begin in the same second.
  const std::set<std::string> rear = NormalStarts(run.root(), "NOR_CH1");
  EXPECT_EQ(rear.empty(), c.encoders.size() < 2) << account;
  EXPECT_EQ(NormalStarts(run.root(), "NOR_CH0"), rear) << account;
  const std::string executor = run.root().ReadFile("/.board/executor.log");
  EXPECT_TRUE(Has(executor, "amixer sset 'Headphone',0 on")) << executor;
  EXPECT_TRUE(Has(executor, "amixer sset 'Left Input Mixer MIC1 Boost',0 on")) << executor;
}

TEST(ScenarioTest, QuietDriverRaisesNothingAndTheServiceAnswers) {
  ScenarioRun run("quiet");
  ASSERT_TRUE(run.Start(12.0));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  EXPECT_TRUE(EncodeStageRuns(run));
  // The service answers on D-Bus once the service thread runs.
  std::string reply;
  int status = -1;
  WaitUntil([&] {
    reply = AskService(run.root(), "get_video_live", &status);
    return status == 0;
  }, WaitBound(), std::chrono::milliseconds(500));
  EXPECT_EQ(status, 0) << reply;
  EXPECT_TRUE(Has(reply, "ver%2.8.3\n")) << reply;
  EXPECT_TRUE(Has(reply, "sid%250312A7KR0125\n")) << reply;

  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(Has(account, "D-Bus: kora7 answered \"get_video_live\"")) << account;
  EXPECT_FALSE(Has(account, "warning raised")) << account;
  EXPECT_TRUE(InOrder(account, {"start-up: algorithm connected", "scenario clock starts",
                                "a power-off request (SIGUSR1)", "shut-down: complete (SIGUSR1-POWEROFF)",
                                "kora7 ended with status 10", "nothing of the board runs any more"}))
      << account;

  // Nothing but the start-up sounds (which may overlap on a loaded
  // machine) came out of the loudspeaker, and the vibration motor never ran.
  EXPECT_TRUE(run.OtherSounds(kStartupSounds).empty());
  for (const ScenarioRun::Change& change : run.VibratorChanges()) EXPECT_EQ(change.value, "none") << change.at;
  EXPECT_TRUE(Has(account, "self-test: passed, monitoring")) << account;
  EXPECT_TRUE(LedsShowMonitoring(run));
  ExpectEncodedUntilThePowerOff(run, kOneCamera);
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

// A warning the scenario makes the device raise: its sound file, the
// scenario time from which the device can know of it, and its name in the
// account. The device knows of a state once the algorithm has analysed a
// frame that shows it. A warning for a state that lasted long enough
// (`lasting` seconds of what the driver does from `lastsFrom` on) is known
// once the algorithm has seen that state for so long: it counts from its
// first look at it, on its own clock, and a loaded machine brings it the
// frames late.
struct Expected {
  const char* file;  // below /kora7/res/sound/
  double from;
  const char* warning;
  double lastsFrom = 0;
  double lasting = 0;
};

// When the device could know of the warning at the earliest.
double KnownAt(const ScenarioRun& run, const Expected& warning) {
  const double shown = run.StateKnownAt(warning.from);
  if (warning.lasting <= 0) return shown;
  const std::optional<double> saw = run.AlgorithmSawAt(warning.lastsFrom);
  if (!saw) return shown;
  return std::max(shown, run.AlgorithmLookAt(*saw + warning.lasting).value_or(*saw + warning.lasting));
}

struct WarningCase {
  const char* scenario;
  double duration;
  std::vector<Expected> warnings;
};

// From the moment a warning can be known to its first sample: at most one
// service pass (1 s) and one audio callback period (0.19 s), plus the
// result's way from the algorithm and a loaded machine's slack. The moment
// is the algorithm's analysis of the first frame the camera served from the
// warning's time on (its frame log; see KnownAt), and each sample is placed
// by the disk audio's own position, so that frames a busy device could not
// take and audio that fell behind later in the run do not count against the
// device.
constexpr double kSoundBound = 1.5;

// Whether the motor was switched on (its trigger set to "timer") in
// [from, sentBy] on the scenario clock with `pattern`. A warning that
// comes while the pulses of the one before still run switches it on
// again with its own pattern, without a still moment between. The switch
// is taken from `from` and sent by `sentBy` by the executor's brackets,
// less the time in between that the executor spent on exchanges the
// device had to wait for (its commands go one exchange at a time): on a
// loaded machine a slow pidof of the network watchdog holds the motor's
// command back for as long as it runs.
bool MotorStartsWithin(const ScenarioRun& run, double from, double sentBy, const std::string& pattern) {
  const double zero = *run.Zero();
  for (const ScenarioRun::Change& switchOn : run.MotorSwitchOns()) {
    if (switchOn.at - zero < from || switchOn.value != pattern) continue;
    const double held = run.ExchangeHeldSeconds(zero + from, switchOn.since);
    if (switchOn.since - held - zero <= sentBy) return true;
  }
  return false;
}

// The command executor's log lines of the requests sent after `steady`
// (steady seconds), one per line.
std::string CommandLinesSentAfter(const ScenarioRun& run, double steady) {
  std::string lines;
  for (const std::string& line : run.CommandsSentAfter(steady)) lines += line + "\n";
  return lines;
}

// sim/board/board_account.py on a root whose run has ended: the account
// of that past run.
std::string PastAccount(const TestRoot& root) {
  BoardProcess teller(root, false);
  if (!teller.Start({"/usr/bin/python3", TestPaths::Source("sim/board/board_account.py"), root.path()})) return "";
  teller.Wait();
  return teller.Output();
}

class WarningTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(WarningTest, TheWarningIsHeardFeltAndTold) {
  const WarningCase c = GetParam();
  ScenarioRun run(c.scenario);
  ASSERT_TRUE(run.Start(c.duration));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();

  std::vector<std::string> known = kStartupSounds;
  for (const Expected& warning : c.warnings) {
    SCOPED_TRACE(warning.file);
    known.push_back(warning.file);
    // The warning's own samples, in the disk audio, in time.
    const std::vector<double> starts = run.SoundStarts(warning.file);
    ASSERT_FALSE(starts.empty()) << account;
    const double known = KnownAt(run, warning);
    EXPECT_GE(starts.front(), warning.from - ScenarioRun::kEarlyPlacement) << account;
    EXPECT_LE(starts.front(), known + kSoundBound) << "known at " << known << "\n" << account;
    // The vibration motor pulses with it: the device switches it on (its
    // trigger) within the same bound, the executor's log bracketing the
    // send, and gives it the warning's pattern right after. The pattern's
    // writes follow the trigger one by one through the board's single
    // command executor, so their own times are the executor's, not the
    // device's reaction.
    EXPECT_TRUE(MotorStartsWithin(run, warning.from - 0.05, known + kSoundBound, "timer 300 200"))
        << account << "the command executor from the warning's time on (what held the motor back):\n"
        << CommandLinesSentAfter(run, *run.Zero() + warning.from);
    EXPECT_TRUE(Has(account, std::string("warning raised: ") + warning.warning)) << account;
    EXPECT_TRUE(Has(account, std::string("sound: ") + warning.file)) << account;
  }
  // Nothing else was played, the motor ends still, and the LEDs keep
  // showing monitoring (green) from the self-test on: warnings do not
  // change them.
  EXPECT_TRUE(run.OtherSounds(known).empty()) << account;
  const auto vibrator = run.VibratorChanges();
  ASSERT_FALSE(vibrator.empty());
  EXPECT_EQ(vibrator.back().value, "none");
  EXPECT_TRUE(LedsShowMonitoring(run));
  EXPECT_TRUE(run.ProcessesLeft().empty());
  // The account of the kept root afterwards tells the run as the live one
  // did: the same lines at the same times.
  const std::string past = PastAccount(run.root());
  EXPECT_TRUE(account_text::SameLines(account, past, 0.1)) << "live:\n" << account << "afterwards:\n" << past;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, WarningTest,
    ::testing::Values(
        // Eyes closed from 5 s, and again from 19 s (within 29 s of the
        // first closure: level 2).
        WarningCase{"drowsy", 26, {{"WARN/1000.wav", 5, "drowsiness level 1"},
                                   {"WARN/1010.wav", 19, "drowsiness level 2"}}},
        // Looking away from 5 s; level 2 once it lasted 10 s (sensitivity 2),
        // with 5 s to spare for frames that reach the algorithm late.
        WarningCase{"distracted", 23, {{"WARN/1020.wav", 5, "distraction level 1"},
                                       {"WARN/1025.wav", 15, "distraction level 2", 5, 10}}},
        WarningCase{"phone-and-smoking", 22, {{"WARN/2010.wav", 5, "phone"}, {"WARN/2000.wav", 14, "smoking"}}},
        // Absence is judged 30 s into monitoring at the earliest; the seat
        // is empty from 35 s.
        WarningCase{"absent", 48, {{"WARN/0998.wav", 35, "driver absent"}}},
        // The lens counts as covered after 3 s of it.
        WarningCase{"camera-covered", 14, {{"WARN/9060.wav", 8, "camera covered", 5, 3}}}),
    [](const auto& info) {
      std::string name = info.param.scenario;
      for (char& ch : name) ch = ch == '-' ? '_' : ch;
      return name;
    });

// The device's speed gate on the vehicle the simulated micro-controller
// plays over the serial path (no test mode): warnings only at the working
// speed (40 km/h by default), the LEDs both lit below it.
constexpr char kLedsMonitoring[] = "0x00000001 0x00000000";  // green alone
constexpr char kLedsBelowSpeed[] = "0x00000000 0x00000000";  // both lit

struct GateCase {
  const char* scenario;
  double duration;
  std::vector<Expected> warnings;  // heard, in time
  double quietFrom;                // no warning sound begins from here on
  const char* vehicle;             // the account's line of the vehicle's last change
  const char* leds;                // the LED pair at the end
};

class SpeedGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(SpeedGateTest, WarningsComeOnlyAtTheWorkingSpeed) {
  const GateCase c = GetParam();
  ScenarioRun run(c.scenario);
  ASSERT_TRUE(run.Start(c.duration));
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();

  // The link came up and the device heard the vehicle.
  EXPECT_TRUE(Has(account, "micro-controller: link up (version 2.4)")) << account;
  EXPECT_TRUE(Has(account, c.vehicle)) << account;
  std::vector<std::string> known = kStartupSounds;
  size_t raised = 0;
  for (const Expected& warning : c.warnings) {
    SCOPED_TRACE(warning.file);
    known.push_back(warning.file);
    const std::vector<double> starts = run.SoundStarts(warning.file);
    ASSERT_FALSE(starts.empty()) << account;
    EXPECT_GE(starts.front(), warning.from - ScenarioRun::kEarlyPlacement) << account;
    for (double start : starts) EXPECT_LT(start, c.quietFrom) << account;
    EXPECT_TRUE(Has(account, std::string("warning raised: ") + warning.warning)) << account;
    ++raised;
  }
  // Below the working speed nothing more was raised or played.
  size_t told = 0;
  for (size_t at = account.find("warning raised:"); at != std::string::npos; at = account.find("warning raised:", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, raised) << account;
  EXPECT_TRUE(run.OtherSounds(known).empty()) << account;
  const auto leds = run.LedChanges();
  ASSERT_FALSE(leds.empty());
  EXPECT_EQ(leds.back().value, c.leds) << account;
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Vehicle, SpeedGateTest,
    ::testing::Values(
        // Eyes closed twice while standing: silent.
        GateCase{"parked", 26, {}, 0, "vehicle: 0 km/h", kLedsBelowSpeed},
        // Two closures at 60 km/h are warned; from 25 s on it drives at
        // 20 km/h and the closures at 29 s and 37 s are not.
        GateCase{"slowing",
                 44,
                 {{"WARN/1000.wav", 5, "drowsiness level 1"}, {"WARN/1010.wav", 15, "drowsiness level 2"}},
                 28,
                 "vehicle: 20 km/h",
                 kLedsBelowSpeed},
        // A belted driver at 60 km/h on a box whose serial path brings no
        // belt signal: no seat-belt warning.
        GateCase{"belt-serial", 20, {}, 0, "vehicle: 60 km/h", kLedsMonitoring}),
    [](const auto& info) {
      std::string name = info.param.scenario;
      for (char& ch : name) ch = ch == '-' ? '_' : ch;
      return name;
    });

// SIGTERM (a service manager) and SIGINT (Ctrl-C) to the run: the device
// shuts down through its own signal path, in order, and reboots after its
// 30 s (recorded only); nothing of the board is left. From the end of the
// shut-down on, nothing of the device sends a command (each request's send
// time, as the command executor stamps it, against the moment the end
// showed in kora7's console) and the motor stays off. SIGTERM comes during
// the start-up, as the Wi-Fi module manager brings its access point up (the
// dongle's driver is being loaded; a scan, the bridge and hostapd would
// follow); SIGINT once the device runs.
struct SignalCase {
  int number;
  const char* name;
  int status;
  bool duringStartUp;
};

class ShutdownTest : public ::testing::TestWithParam<SignalCase> {};

// The monotonic time that opens the board's log line holding `text`, or -1.
double LoggedAt(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  double stamp = -1;
  return std::sscanf(log.c_str() + start, "[%lf] ", &stamp) == 1 ? stamp : -1;
}

TEST_P(ShutdownTest, SignalEndsTheDeviceInOrder) {
  const SignalCase c = GetParam();
  ScenarioRun run("quiet");
  ASSERT_TRUE(run.Start(std::nullopt));
  if (c.duringStartUp) {
    ASSERT_TRUE(WaitUntil([&] { return Has(run.root().ReadFile("/.board/executor.log"), "text=insmod "); }))
        << run.Account();
  } else {
    ASSERT_TRUE(run.WaitForZero()) << run.Account();
    std::this_thread::sleep_for(seconds(2));
  }
  ASSERT_TRUE(WaitUntil([&] { return !run.BoardNamespace().empty(); }));
  ASSERT_TRUE(run.Signal(c.number));
  const std::string name = c.name;
  const std::string complete = "KORA Signal(" + name + ") exit.";
  ASSERT_TRUE(WaitUntil([&] { return Has(run.KoraLog(), complete); }, WaitBound(), std::chrono::milliseconds(20)))
      << run.KoraLog();

  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(InOrder(account, {"shut-down: begins on " + name, "shut-down: complete (" + name + ")",
                                "power request recorded (not done): reboot",
                                "kora7 ended with status " + std::to_string(c.status),
                                "nothing of the board runs any more"}))
      << account;
  const std::vector<std::string> steps =
      c.duringStartUp ? std::vector<std::string>{"Sig Handler " + name, complete, "from Close Start to Close End"}
                      : std::vector<std::string>{"Sig Handler " + name,
                                                 "[NotifyMTh                          ]] stopping",
                                                 "[RService                           ]] stopping",
                                                 "DSM Manager DeinitDSM",
                                                 complete,
                                                 "from Close Start to Close End"};
  EXPECT_TRUE(InOrder(run.KoraLog(), steps)) << run.KoraLog();
  // Each line of the board's log carries the board's monotonic time, the
  // clock of the executor's stamps: the shut-down's end is timed by its own
  // line, after its begin (and, signalled once the device runs, after the
  // scenario clock started).
  const double begun = LoggedAt(run.KoraLog(), "Sig Handler " + name);
  const double completed = LoggedAt(run.KoraLog(), complete);
  ASSERT_GT(begun, 0) << run.KoraLog();
  EXPECT_GE(completed, begun) << run.KoraLog();
  if (!c.duringStartUp) EXPECT_GT(begun, run.Zero().value_or(1e12)) << run.KoraLog();
  EXPECT_EQ(CommandLinesSentAfter(run, completed), "")
      << "sent after the shut-down's end (at " << std::to_string(completed) << ")";
  EXPECT_EQ(run.root().ReadFile("/sys/class/leds/vibrator/trigger"), "none\n");
  EXPECT_EQ(run.root().ReadFile("/.board/power-state"), "reboot\n");
  EXPECT_EQ(run.root().ReadFile("/sys/class/gpio_sw/PB15/data"), "1\n");
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest,
                         ::testing::Values(SignalCase{SIGTERM, "SIGTERM", 15, true},
                                           SignalCase{SIGINT, "SIGINT", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class RecordingTest : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(RecordingTest, TheCamerasAreEncodedUntilThePowerOff) {
  const RecordingCase& c = GetParam();
  ScenarioRun run("quiet");
  for (const auto& [name, value] : c.environment) run.SetEnv(name, value);
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  EXPECT_TRUE(EncodeStageRuns(run));
  // Powered off after 10 s, once every camera's minute file is open: the
  // second camera's waits for the main camera's, which a loaded machine
  // opens seconds late.
  const auto everyFileOpen = [&] {
    if (c.encoders.size() < 2) return true;
    std::istringstream lines(run.KoraLog());
    for (std::string line; std::getline(lines, line);) {
      if (Has(line, " ==> new: ") && Has(line, "_NOR_CH1.mp4")) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return run.Now() >= 10.0 && everyFileOpen(); }, WaitBound() + seconds(10),
                        std::chrono::milliseconds(100)))
      << run.KoraLog();
  ASSERT_TRUE(run.Signal(SIGUSR1));

  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  EXPECT_TRUE(InOrder(account, {"start-up: algorithm connected", "scenario clock starts",
                                "SIGUSR1: a power-off request", "shut-down: complete (SIGUSR1-POWEROFF)",
                                "kora7 ended with status 10", "nothing of the board runs any more"}))
      << account;
  ExpectEncodedUntilThePowerOff(run, c);
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Recording, RecordingTest,
    ::testing::Values(
        RecordingCase{"second_camera",
                      {{"KORA7_CAMERA2", "1"}},
                      {"recording: encoder ch 0 1280x720 → 1280x720, 30 fps, 4823449 bit/s",
                       "recording: encoder ch 1 1280x720 → 1280x720, 30 fps, 4823449 bit/s"},
                      true},
        // A 1920x1080 camera records its own size; this board has no
        // microphone.
        RecordingCase{"full_hd_no_microphone",
                      {{"KORA7_CAMERA_SIZE", "1920x1080"}, {"KORA7_MIC", "0"}},
                      {"recording: encoder ch 0 1920x1080 → 1920x1080, 30 fps, 4823449 bit/s"},
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
