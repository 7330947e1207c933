#include "tests/sim/scenarios/scenario_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "main/kora/base/byte_codec.h"
#include "platform/board_clock.h"
#include "platform/host_effects.h"
#include "tests/main/kora/warning/disk_audio.h"
#include "tests/support/lan_process.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;

constexpr char kFrameLog[] = "/.board/frames.log";
// run-scenario's word that it moved an earlier run's files aside.
constexpr char kEarlierRunMoved[] = "sim: this root was run before";
// How far back from a sample's write the looks at the disk audio are taken
// to place it in time: only the audio's lag near the sample counts, not
// what it fell behind later on a busy machine.
constexpr double kOriginWindow = 2.0;

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

long FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

std::vector<pid_t> Children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  pid_t child = 0;
  while (in >> child) children.push_back(child);
  return children;
}

std::string Link(const std::string& path) {
  char link[128] = {};
  const ssize_t length = readlink(path.c_str(), link, sizeof(link) - 1);
  return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
}

std::string PidNamespace(pid_t pid) { return Link("/proc/" + std::to_string(pid) + "/ns/pid"); }

// utime + stime of a task's stat line, in seconds.
double TaskCpuSeconds(const std::string& stat) {
  // The command name (field 2) may hold spaces: the fields after it count
  // from its closing parenthesis.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The LED pair's words in the board driver's state file ("" when none).
std::string LedWords(const std::string& state) {
  std::istringstream lines(state);
  std::string line;
  std::string words;
  while (std::getline(lines, line)) {
    if (line.rfind("0x40084D0A ", 0) == 0) words = line.substr(11);
  }
  return words;
}

// Whether `audio` holds `wav` from `at` at one volume (SDL's mix into
// silence: sample x volume / 128).
bool MatchesAt(const std::vector<int16_t>& audio, size_t at, const Samples& wav) {
  if (wav.empty() || at + wav.size() > audio.size()) return false;
  for (int volume = 1; volume <= 128; ++volume) {
    bool same = true;
    for (size_t i = 0; i < wav.size() && same; ++i) same = audio[at + i] == wav[i] * volume / 128;
    if (same) return true;
  }
  return false;
}

// Starts of the runs of non-zero samples.
std::vector<size_t> RunStarts(const std::vector<int16_t>& audio) {
  std::vector<size_t> starts;
  size_t zeros = 64;
  for (size_t i = 0; i < audio.size(); ++i) {
    if (audio[i] == 0) {
      ++zeros;
      continue;
    }
    if (zeros >= 64) starts.push_back(i);
    zeros = 0;
  }
  return starts;
}

// The board clock's offset from the host's as its last set recorded it
// (whole seconds; 0 before any set).
long long RecordedClockOffset(const TestRoot& root) {
  return std::strtoll(root.ReadFile(HostEffects::kClockOffsetPath).c_str(), nullptr, 10);
}

// How far from the set a stamp can lie on the host's clock and still have
// been read on the other side of it: the record's file time is kept to the
// kernel's tick, and a stamp reads the host's clock and the offset one after
// the other (a loaded machine can hold the reader up between the two).
constexpr long long kClockSetSlackMs = 500;

}  // namespace

ScenarioRun::ScenarioRun(const std::string& scenario)
    : mRoot({"--scenario", scenario}), mProcess(mRoot, false) {
  mProcess.SetEnv("KORA7_CAMERA_FRAME_LOG", mRoot.Path(kFrameLog));
}

ScenarioRun::~ScenarioRun() {
  mStop = true;
  if (mSampler.joinable()) mSampler.join();
  if (mProcess.running()) mProcess.Kill();
  // run-scenario keeps the board in a session of its own: a run cut short
  // (a failed check) leaves it to be ended here.
  for (pid_t pid : ProcessesLeft()) kill(pid, SIGKILL);
}

bool ScenarioRun::Start(std::optional<double> duration) {
  if (mProcess.running()) return false;
  if (mRan) {
    // A run before this one: its account is kept, its looks are not.
    mStop = true;
    if (mSampler.joinable()) mSampler.join();
    mStop = false;
    mEarlierAccounts.push_back(mProcess.Output());
    {
      std::lock_guard<std::mutex> zeroLock(mZeroLock);
      mZero.reset();
    }
    std::lock_guard<std::mutex> lock(mLock);
    mAudioLooks.clear();
    mLastLook.reset();
    mLeds.clear();
    mNamespace.clear();
    mNamespaceHandle = UniqueFd();
  }
  mRan = true;
  mOffsetAtStart = RecordedClockOffset(mRoot);
  std::vector<std::string> argv = {TestPaths::Source("sim/board/run-scenario"), mRoot.path()};
  if (duration) {
    std::ostringstream seconds;
    seconds << *duration;
    argv.insert(argv.end(), {"--duration", seconds.str()});
  }
  const bool again = !mEarlierAccounts.empty();
  if (!mProcess.Start(argv)) return false;
  // A run again finds the earlier run's logs where they were until
  // run-scenario moves them aside: until then the camera's log still names
  // the earlier run's zero, and the disk audio is the earlier run's.
  if (again && !WaitUntil([this] { return mProcess.Output().find(kEarlierRunMoved) != std::string::npos ||
                                          mProcess.Wait(milliseconds(0)).has_value(); },
                          WaitBound(), milliseconds(20))) {
    return false;
  }
  mSampler = std::thread([this] {
    while (!mStop) {
      Sample();
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  return true;
}

void ScenarioRun::Sample() {
  const double now = SteadySeconds();
  const long bytes = FileSize(mRoot.Path("/.board/audio.raw"));
  const std::string leds = LedWords(mRoot.ReadFile("/dev/vexar"));
  std::string space;
  if (!mNamespaceHandle.valid()) {
    // run-scenario -> unshare -> process 1 of the board's namespaces. The
    // namespace is held open from here on: the number of an ended namespace
    // goes at once to the next one made (another test's board), and the
    // check for processes left must not take that board's for this one's.
    const std::string ours = PidNamespace(getpid());
    for (pid_t unshare : Children(mProcess.ProgramPid())) {
      for (pid_t init : Children(unshare)) {
        if (mNamespaceHandle.valid()) break;
        UniqueFd handle(open(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
        if (!handle.valid()) continue;
        const std::string theirs = Link("/proc/self/fd/" + std::to_string(handle.get()));
        if (theirs.empty() || theirs == ours) continue;
        space = theirs;
        mNamespaceHandle = std::move(handle);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mLock);
  if (bytes > 0 && (mAudioLooks.empty() || bytes > mAudioLooks.back().second)) mAudioLooks.emplace_back(now, bytes);
  if (!leds.empty() && (mLeds.empty() || mLeds.back().value != leds)) mLeds.push_back({now, leds, mLastLook.value_or(now)});
  if (!space.empty() && mNamespace.empty()) mNamespace = space;
  mLastLook = now;
}

bool ScenarioRun::WaitForZero(std::chrono::milliseconds bound) {
  // Done too when the run ended without one.
  WaitUntil([this] { return Zero().has_value() || mProcess.Wait(milliseconds(0)).has_value(); }, bound, milliseconds(50));
  return Zero().has_value();
}

std::optional<int> ScenarioRun::Wait(std::chrono::milliseconds bound) {
  const std::optional<int> status = mProcess.WaitWhileItGrows(bound);
  if (status) {
    mStop = true;
    if (mSampler.joinable()) mSampler.join();
    Sample();
  }
  return status;
}

std::optional<double> ScenarioRun::Zero() const {
  {
    // A run's zero does not change once the camera named it; tests ask for
    // it every few milliseconds while they wait on the scenario clock.
    std::lock_guard<std::mutex> lock(mZeroLock);
    if (mZero) return mZero;
  }
  static const std::regex zero(R"(timeline zero \(first frame\) at monotonic ([0-9.]+) s)");
  const std::string log = mRoot.ReadFile("/.board/camera.log");
  std::smatch match;
  if (!std::regex_search(log, match, zero)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mZeroLock);
  mZero = std::stod(match[1]);
  return mZero;
}

std::vector<int16_t> ScenarioRun::Audio() const {
  const std::string bytes = ReadHostFile(mRoot.Path("/.board/audio.raw"));
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(bytecodec::GetLe16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i));
  }
  return samples;
}

double ScenarioRun::SampleTime(size_t index) const {
  std::lock_guard<std::mutex> lock(mLock);
  if (mAudioLooks.empty()) return static_cast<double>(index) / kRate - Zero().value_or(0);
  // The first look that saw the sample written.
  const long offset = static_cast<long>(2 * index);
  auto seen = std::find_if(mAudioLooks.begin(), mAudioLooks.end(), [&](const auto& look) { return look.second > offset; });
  if (seen == mAudioLooks.end()) --seen;
  // A callback period is written as it starts to play, so each look bounds
  // the audio's origin from below: the latest bound near the sample is the
  // closest.
  double origin = -1e300;
  for (auto look = mAudioLooks.begin(); look != std::next(seen); ++look) {
    if (look->first < seen->first - kOriginWindow) continue;
    origin = std::max(origin, look->first - static_cast<double>(look->second / 2) / kRate);
  }
  return origin + static_cast<double>(index) / kRate - Zero().value_or(0);
}

std::optional<double> ScenarioRun::FirstFrameAt(double scenarioTime) const {
  const std::optional<double> zero = Zero();
  if (!zero) return std::nullopt;
  // "sequence monotonic-seconds state" per served frame, in serving order.
  std::istringstream frames(mRoot.ReadFile(kFrameLog));
  unsigned long sequence = 0;
  double at = 0;
  unsigned long state = 0;
  while (frames >> sequence >> at >> state) {
    if (at - *zero >= scenarioTime) return at - *zero;
  }
  return std::nullopt;
}

std::vector<ScenarioRun::AlgorithmLook> ScenarioRun::AlgorithmLooks() const {
  // "algorithm: frame <n> slot <s> mark <sequence> R0 0x<word> at <seconds>"
  static const std::regex look(R"(algorithm: frame [0-9]+ slot [0-9]+ mark (-?[0-9]+) R0 0x[0-9a-f]+ at ([0-9.]+))");
  std::vector<AlgorithmLook> looks;
  std::istringstream log(KoraLog());
  std::string line;
  std::smatch match;
  while (std::getline(log, line)) {
    if (std::regex_search(line, match, look)) looks.push_back({std::stol(match[1]), std::stod(match[2])});
  }
  return looks;
}

std::optional<double> ScenarioRun::AlgorithmSawAt(double scenarioTime) const {
  const std::optional<double> zero = Zero();
  if (!zero) return std::nullopt;
  // The served frames from that time on, by their marks' sequence.
  std::set<long> servedFrom;
  std::istringstream frames(mRoot.ReadFile(kFrameLog));
  unsigned long sequence = 0;
  double at = 0;
  unsigned long state = 0;
  while (frames >> sequence >> at >> state) {
    if (at - *zero >= scenarioTime) servedFrom.insert(static_cast<long>(sequence & 0xFFFF));
  }
  for (const AlgorithmLook& look : AlgorithmLooks()) {
    if (look.at >= *zero + scenarioTime && servedFrom.count(look.mark) > 0) return look.at - *zero;
  }
  return std::nullopt;
}

std::optional<double> ScenarioRun::AlgorithmLookAt(double scenarioTime) const {
  const std::optional<double> zero = Zero();
  if (!zero) return std::nullopt;
  for (const AlgorithmLook& look : AlgorithmLooks()) {
    if (look.at - *zero >= scenarioTime) return look.at - *zero;
  }
  return std::nullopt;
}

double ScenarioRun::StateKnownAt(double scenarioTime) const {
  const double frame = FirstFrameAt(scenarioTime).value_or(scenarioTime);
  return std::max(frame, AlgorithmSawAt(scenarioTime).value_or(frame));
}

std::vector<double> ScenarioRun::SoundStarts(const std::string& file) const {
  const Samples wav = WavSamples(mRoot.Path("/kora7/res/sound/" + file));
  const std::vector<int16_t> audio = Audio();
  std::vector<double> times;
  for (size_t start : RunStarts(audio)) {
    if (MatchesAt(audio, start, wav)) times.push_back(SampleTime(start));
  }
  return times;
}

std::vector<size_t> ScenarioRun::OtherSounds(const std::vector<std::string>& known) const {
  std::vector<Samples> wavs;
  for (const std::string& file : known) wavs.push_back(WavSamples(mRoot.Path("/kora7/res/sound/" + file)));
  const std::vector<int16_t> audio = Audio();
  std::vector<size_t> others;
  for (size_t start : RunStarts(audio)) {
    bool matched = false;
    for (const Samples& wav : wavs) matched = matched || MatchesAt(audio, start, wav);
    if (!matched) others.push_back(start);
  }
  return others;
}

std::vector<ScenarioRun::ExecutorRequest> ScenarioRun::ExecutorRequests() const {
  // "[<queue last empty> <taken>] request want-output=<0|1> ... text=<command>"
  static const std::regex request(R"(^\[([0-9.]+) ([0-9.]+)\] request want-output=([01]) .*? text=(.*)$)");
  std::vector<ExecutorRequest> requests;
  std::istringstream log(mRoot.ReadFile("/.board/executor.log"));
  std::string line;
  std::smatch match;
  while (std::getline(log, line)) {
    if (std::regex_search(line, match, request)) {
      requests.push_back({std::stod(match[1]), std::stod(match[2]), match[3] == "1", match[4], line});
    }
  }
  return requests;
}

namespace {

// "echo <value> > '<root>/sys/class/leds/vibrator/<file>'"
const std::regex& VibratorWrite() {
  static const std::regex write(R"(^echo '?([^' ]*)'? > '?[^']*/sys/class/leds/vibrator/(trigger|delay_on|delay_off)'?$)");
  return write;
}

// What the motor does with these files: still, or its pattern.
std::string MotorValue(std::map<std::string, std::string>& files) {
  return files["trigger"] == "timer" ? "timer " + files["delay_on"] + " " + files["delay_off"] : files["trigger"];
}

}  // namespace

std::vector<ScenarioRun::Change> ScenarioRun::VibratorChanges() const {
  // The files as the board is laid out: still.
  std::map<std::string, std::string> files = {{"trigger", "none"}, {"delay_on", "0"}, {"delay_off", "0"}};
  std::vector<Change> changes = {{0, "none", 0}};
  std::smatch match;
  for (const ExecutorRequest& request : ExecutorRequests()) {
    if (!std::regex_search(request.text, match, VibratorWrite())) continue;
    files[match[2]] = match[1];
    const std::string value = MotorValue(files);
    if (value != changes.back().value) changes.push_back({request.takenAt, value, request.emptyAt});
  }
  return changes;
}

std::vector<ScenarioRun::Change> ScenarioRun::MotorSwitchOns() const {
  std::map<std::string, std::string> files = {{"trigger", "none"}, {"delay_on", "0"}, {"delay_off", "0"}};
  std::vector<Change> switchOns;
  bool pulsing = false;  // the last trigger write was "timer"
  std::smatch match;
  for (const ExecutorRequest& request : ExecutorRequests()) {
    if (!std::regex_search(request.text, match, VibratorWrite())) continue;
    files[match[2]] = match[1];
    if (match[2] == "trigger") {
      pulsing = match[1] == "timer";
      if (pulsing) switchOns.push_back({request.takenAt, "", request.emptyAt});
    }
    if (pulsing) switchOns.back().value = MotorValue(files);
  }
  return switchOns;
}

double ScenarioRun::ExchangeHeldSeconds(double from, double to) const {
  const std::vector<ExecutorRequest> requests = ExecutorRequests();
  double held = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!requests[i].awaited) continue;
    // The executor looks at its queue as soon as a request is done: the
    // next bracket opening after this request was taken is when it was
    // done; a next request already waiting was taken when it was done.
    double done = to;
    if (i + 1 < requests.size()) {
      const ExecutorRequest& next = requests[i + 1];
      done = next.emptyAt > requests[i].takenAt ? next.emptyAt : next.takenAt;
    }
    held += std::max(0.0, std::min(done, to) - std::max(requests[i].takenAt, from));
  }
  return held;
}

std::vector<std::string> ScenarioRun::CommandsSentAfter(double steady) const {
  std::vector<std::string> sent;
  for (const ExecutorRequest& request : ExecutorRequests()) {
    if (request.emptyAt > steady) sent.push_back(request.line);
  }
  return sent;
}

bool ScenarioRun::ClockSet::Between(long long earlierMs, long long laterMs, long long precisionMs) const {
  const long long checkEveryMs = milliseconds(BoardClock::kCheckEvery).count();
  return earlierMs - (offsetMs - stepMs) <= atMs + checkEveryMs + kClockSetSlackMs &&
         laterMs - offsetMs >= atMs - kClockSetSlackMs - precisionMs;
}

std::optional<ScenarioRun::ClockSet> ScenarioRun::StartUpClockSet() const {
  size_t sets = 0;
  for (const ExecutorRequest& request : ExecutorRequests()) {
    if (request.text.rfind("date -u ", 0) == 0) ++sets;
  }
  EXPECT_LE(sets, 1u) << "clock sets besides the start-up's:\n" << mRoot.ReadFile("/.board/executor.log");
  struct stat record;
  if (sets == 0 || stat(mRoot.Path(HostEffects::kClockOffsetPath).c_str(), &record) != 0) return std::nullopt;
  const long long offset = RecordedClockOffset(mRoot);
  return ClockSet{(offset - mOffsetAtStart) * 1000, offset * 1000,
                  static_cast<long long>(record.st_mtim.tv_sec) * 1000 + record.st_mtim.tv_nsec / 1000000};
}

double ScenarioRun::SteadyNow() { return SteadySeconds(); }

std::vector<ScenarioRun::Change> ScenarioRun::LedChanges() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mLeds;
}

std::string ScenarioRun::BoardNamespace() const {
  std::lock_guard<std::mutex> lock(mLock);
  return mNamespace;
}

std::string ScenarioRun::InBoardNetwork(const std::string& command) const {
  const pid_t kora = FindProcess("kora7");
  if (kora == 0) return "(kora7 not found)";
  return LanProcess::Shell("nsenter --net=/proc/" + std::to_string(kora) + "/ns/net " + command);
}

pid_t ScenarioRun::FindProcess(const std::string& name) const {
  for (pid_t pid : ProcessesLeft()) {
    // A process may end between the listing and the read: skip it.
    try {
      if (Trimmed(ReadHostFile("/proc/" + std::to_string(pid) + "/comm")) == name) return pid;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

double ScenarioRun::Now() const {
  const std::optional<double> zero = Zero();
  return zero ? SteadySeconds() - *zero : 0.0;
}

std::vector<pid_t> ScenarioRun::ProcessesLeft() const {
  const std::string space = BoardNamespace();
  std::vector<pid_t> left;
  if (space.empty()) return left;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return left;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    if (PidNamespace(static_cast<pid_t>(pid)) == space) left.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return left;
}

double ScenarioRun::ThreadsCpuSeconds(pid_t pid, const std::vector<std::string>& names) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double seconds = 0;
  DIR* folder = opendir(tasks.c_str());
  if (folder == nullptr) return seconds;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    const std::string comm = Trimmed(ReadHostFile(task + "/comm"));
    if (names.empty() || std::find(names.begin(), names.end(), comm) != names.end()) {
      seconds += TaskCpuSeconds(ReadHostFile(task + "/stat"));
    }
  }
  closedir(folder);
  return seconds;
}

std::vector<std::string> ScenarioRun::ThreadsOf(const std::string& program) const {
  std::vector<std::string> threads;
  for (pid_t pid : ProcessesLeft()) {
    const std::string process = "/proc/" + std::to_string(pid);
    if (Trimmed(ReadHostFile(process + "/comm")) != program) continue;
    DIR* tasks = opendir((process + "/task").c_str());
    if (tasks == nullptr) continue;
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      threads.push_back(Trimmed(ReadHostFile(process + "/task/" + entry->d_name + "/comm")));
    }
    closedir(tasks);
  }
  return threads;
}
