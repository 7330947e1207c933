// A scenario of sim/scenarios run headless on a board of its own, the way
// scripts/sim runs it: the root laid out with the scenario (layout-root
// --scenario), then sim/board/run-scenario, whose output is the run's
// account. While it runs, the board's outside is sampled every 20 ms: the
// disk audio's length (to time its samples) and the LED pair in the board
// driver's state file. The vibrator's writes are read from the command
// executor's log, timed by when the device sent them (a loaded machine's
// slow shell delays only their effect). The camera logs every frame it
// serves (.board/frames.log).
#ifndef TESTS_SIM_SCENARIOS_SCENARIO_RUN_H_
#define TESTS_SIM_SCENARIOS_SCENARIO_RUN_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/kora/base/unique_fd.h"
#include "tests/support/board_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"

class ScenarioRun {
 public:
  static constexpr double kRate = 22050;  // disk audio samples a second
  // How much earlier than it played a sample can be placed: a look bounds
  // the audio's origin from below by up to one callback period (0.19 s)
  // when it catches a period just as it was written, and a loaded machine
  // looks seldom enough that no later look tightens it.
  static constexpr double kEarlyPlacement = 0.25;

  // A value of a watched file, first seen at `at` (steady seconds); the
  // look before, at `since`, did not see it yet (the change lies between).
  // For the vibrator: the device sent the write between `since` and `at`.
  struct Change {
    double at;
    std::string value;
    double since;
  };

  // The board's clock set by the run's start-up (from GPS), as the board
  // recorded it: the offset of its clock from the host's, whole seconds,
  // written when the set was made. The set carries whole seconds, so it can
  // take the board's clock back by up to a second.
  struct ClockSet {
    long long stepMs;    // how far the board's clock moved
    long long offsetMs;  // the offset from the set on (before it: offsetMs - stepMs)
    long long atMs;      // host wall time of the set (its record's file time)
    // Whether two of the device's wall-clock stamps (ms since the epoch,
    // `precisionMs` fine: 1000 for whole seconds) can have been read one on
    // either side of the set: the earlier on the old offset at most
    // BoardClock::kCheckEvery after the set (the device's clock looks at
    // the offset at most that often), the later on the new one after it.
    bool Between(long long earlierMs, long long laterMs, long long precisionMs) const;
  };

  explicit ScenarioRun(const std::string& scenario);
  ~ScenarioRun();

  // An environment variable of the board's launcher (KORA7_CAMERA2 ...),
  // before Start.
  void SetEnv(const std::string& name, const std::string& value) { mProcess.SetEnv(name, value); }

  ScenarioRun(const ScenarioRun&) = delete;
  ScenarioRun& operator=(const ScenarioRun&) = delete;

  // Starts run-scenario (with --duration when given) and the sampling.
  // Once a run ended it starts the next one on the same root (the box
  // powered on again on the same card): Account() is then the new run's,
  // the sampling starts over once run-scenario moved the earlier run's
  // logs aside (so Zero() and the looks are the new run's).
  bool Start(std::optional<double> duration);
  // Waits until the scenario clock started (the camera's first frame).
  bool WaitForZero(std::chrono::milliseconds bound = WaitBound());
  // Waits for the end of run-scenario for as long as the run makes
  // progress (`bound` counts from the account's last line: a start-up that
  // a loaded machine slows does not eat into the scenario's own length);
  // its exit status.
  std::optional<int> Wait(std::chrono::milliseconds bound = WaitBound());
  // Sends a signal to run-scenario (as Ctrl-C or a service manager would).
  bool Signal(int number) { return mProcess.Signal(number); }

  const TestRoot& root() const { return mRoot; }
  std::string Account() const { return mProcess.Output(); }
  // The accounts of the runs before the current one, in order.
  const std::vector<std::string>& EarlierAccounts() const { return mEarlierAccounts; }
  std::string KoraLog() const { return mRoot.ReadFile("/.board/kora7.log"); }

  // The scenario clock's zero (steady seconds), from the camera's log.
  std::optional<double> Zero() const;
  // Scenario times at which the samples of a sound file (below
  // /kora7/res/sound/) begin in the disk audio, at whatever volume; each
  // up to kEarlyPlacement before the sample actually played.
  std::vector<double> SoundStarts(const std::string& file) const;
  // Disk-audio sample indices where a sound begins that is none of `known`.
  std::vector<size_t> OtherSounds(const std::vector<std::string>& known) const;
  // Scenario time of a disk-audio sample index.
  double SampleTime(size_t index) const;
  // Scenario time of the first frame the camera served at or after
  // `scenarioTime` (its frame log): the earliest the device could see what
  // the scenario does then (frames it could not take, on a busy machine,
  // were never served). Nothing when none was served.
  std::optional<double> FirstFrameAt(double scenarioTime) const;
  // Scenario time at which the algorithm analysed the first frame it got
  // of those served at or after `scenarioTime` (its log line of each
  // frame, on its own clock): when it began to count how long a state
  // shown from then on lasts. Nothing when it got none.
  std::optional<double> AlgorithmSawAt(double scenarioTime) const;
  // Scenario time of the algorithm's first analysis at or after
  // `scenarioTime`: the first result that can tell of a state that has
  // lasted until then.
  std::optional<double> AlgorithmLookAt(double scenarioTime) const;
  // When the device could know at the earliest of a state the scenario
  // shows from `scenarioTime` on: the algorithm's analysis of the first
  // frame served from then on (AlgorithmSawAt), or that frame's time when
  // the algorithm's log tells nothing of it. The frames reach the algorithm
  // through the device's capture and the algorithm process's scheduling; on
  // the simulated board the software encoder of a recording that just
  // started shares the cores with them, and a loaded machine has brought the
  // algorithm a frame 1.5 s after the camera served it. A warning's delay is
  // the device's reaction to the algorithm's result, measured from here.
  double StateKnownAt(double scenarioTime) const;

  std::vector<Change> VibratorChanges() const;
  // Each time the device switched the motor on (wrote the trigger "timer"),
  // whether it was still or already pulsing: a new warning gives the motor
  // its pattern anew, and a loaded machine can bring it while the pulses of
  // the warning before still run. `value` is the pattern ("timer <on>
  // <off>") its writes left it with before the next trigger write.
  std::vector<Change> MotorSwitchOns() const;
  // Seconds of [from, to] (steady seconds) in which the executor ran a
  // request whose output the device awaited. The device sends its commands
  // one exchange at a time, so a command it wanted to send then waited for
  // that exchange to end; the queue was empty meanwhile, so the request's
  // log bracket opens only after the wait.
  double ExchangeHeldSeconds(double from, double to) const;
  // The command executor's log lines of the requests the device sent after
  // `steady` (steady seconds): the executor found its queue empty after it
  // and only then was the request taken.
  std::vector<std::string> CommandsSentAfter(double steady) const;
  // The run's clock set: the one request to set the board's clock in the
  // command executor's log (the start-up's, from GPS) and the offset record
  // it left; nothing when the run set none. A run that set the clock more
  // than once fails the calling test (the record tells only the last).
  std::optional<ClockSet> StartUpClockSet() const;
  // Steady seconds now (the clock of the executor's and the camera's stamps).
  static double SteadyNow();
  std::vector<Change> LedChanges() const;
  // The board's PID namespace (as /proc/<pid>/ns/pid reads), once seen;
  // held open from then on, so that no later namespace gets its number.
  std::string BoardNamespace() const;
  // Host PIDs of processes still in the board's PID namespace.
  std::vector<pid_t> ProcessesLeft() const;
  // The thread names of the board's processes named `program` ("kora7").
  std::vector<std::string> ThreadsOf(const std::string& program) const;
  // The host PID of the board's process with this name (its comm), or 0.
  pid_t FindProcess(const std::string& name) const;
  // What a shell command prints in the network namespace of the board's
  // kora7 ("(kora7 not found)" when it is not running).
  std::string InBoardNetwork(const std::string& command) const;
  // Steady seconds now, on the scenario clock (0 before it started).
  double Now() const;
  // The processor time (user and system, seconds) the threads of process
  // `pid` named one of `names` (all threads when empty) have used so far.
  static double ThreadsCpuSeconds(pid_t pid, const std::vector<std::string>& names);

 private:
  // A request of the command executor's log, in the order it took them.
  struct ExecutorRequest {
    double emptyAt;  // the queue last found empty: the device sent it after
    double takenAt;
    bool awaited;  // the device waited for its output
    std::string text;
    std::string line;
  };
  std::vector<ExecutorRequest> ExecutorRequests() const;
  // The algorithm's analyses in order: the frame's sequence number (its
  // low 16 bits, as the frame mark carries it; -1 without a mark) and the
  // monotonic time of the analysis.
  struct AlgorithmLook {
    long mark;
    double at;
  };
  std::vector<AlgorithmLook> AlgorithmLooks() const;
  void Sample();
  std::vector<int16_t> Audio() const;

  TestRoot mRoot;
  BoardProcess mProcess;
  std::thread mSampler;
  std::atomic<bool> mStop{false};
  mutable std::mutex mLock;
  // Looks at the disk audio: steady seconds and its length in bytes then.
  std::vector<std::pair<double, long>> mAudioLooks;
  std::optional<double> mLastLook;  // steady seconds of the previous look
  std::vector<Change> mLeds;
  mutable std::mutex mZeroLock;  // apart from mLock: SampleTime asks for the zero under it
  mutable std::optional<double> mZero;  // the run's zero, once the camera named it
  std::string mNamespace;
  UniqueFd mNamespaceHandle;  // keeps the board's PID namespace (and its number) while the run is checked
  bool mRan = false;  // a run was started
  long long mOffsetAtStart = 0;  // the board clock's recorded offset (s) when the run started
  std::vector<std::string> mEarlierAccounts;
};

#endif  // TESTS_SIM_SCENARIOS_SCENARIO_RUN_H_
