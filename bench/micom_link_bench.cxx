// The serial micro-controller's receive link beside socat. Relayed CAN
// frames (17 bytes: the default layout's speed frame, 0x316, its speed
// stepping each frame) are written to a pseudo-terminal at a steady rate
// (1000 frames a second by default) and read by SerialMicomRx into the
// shared state board; the same stream, on a second pseudo-terminal, is read
// by
//   socat -u FILE:<pty>,raw,echo=0 FILE:/dev/null
// Per side: the reading thread's processor time a frame (its schedstat run
// time) and their ratio. For the link also: the heap allocations (operator
// new) on its reading thread a frame, and the longest gap between two
// frames it took, once alone and once beside a thread that saves the
// settings every 100 ms (WriteConfiguration holds the settings' lock that
// the link takes once a read to copy the CAN layout).
//
// usage: micom_link_bench [--seconds S] [--rate N]
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/serial/micom_frame.h"
#include "main/kora/serial/serial_micom_rx.h"
#include "main/kora/serial/vehicle_link_service.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

constexpr uint32_t kSpeedId = 0x316;  // the default layout's speed frame
constexpr size_t kSpeedByte = 6;

class QuietService : public VehicleLinkService {
 public:
  void SetDiagnosisFlag(uint32_t) override {}
  void RequestReboot() override {}
};

// The receive link, stamping each whole frame it took (into room reserved
// beforehand, so the stamps allocate nothing).
class TimedRx : public SerialMicomRx {
 public:
  TimedRx(VehicleLinkService& service, size_t room) : SerialMicomRx(service), mRoom(room) { mTaken.reserve(room); }
  ~TimedRx() override { Stop(); }

  // From now on, stamps are kept and the reader's allocations counted.
  void Measure() { mMeasuring.store(true); }
  void Pause() { mMeasuring.store(false); }
  // The stamps so far; measuring pauses.
  std::vector<Steady::time_point> Taken() {
    Pause();
    std::vector<Steady::time_point> taken;
    taken.reserve(mRoom);
    std::lock_guard<std::mutex> lock(mLock);
    taken.swap(mTaken);
    return taken;
  }
  pid_t reader() const { return mReader.load(); }

 protected:
  unsigned OnReadBytes(unsigned count) override {
    if (mReader.load() == 0) mReader.store(ThreadId());
    const unsigned next = SerialMicomRx::OnReadBytes(count);
    if (count == MicomFrame::kSize && mMeasuring.load()) {
      std::lock_guard<std::mutex> lock(mLock);
      if (mTaken.size() < mTaken.capacity()) mTaken.push_back(Steady::now());
    }
    return next;
  }

 private:
  const size_t mRoom;
  std::atomic<pid_t> mReader{0};
  std::atomic<bool> mMeasuring{false};
  std::mutex mLock;
  std::vector<Steady::time_point> mTaken;  // guarded by mLock
};

// Run time of a thread or process, in nanoseconds (schedstat's first field).
double RunNanoseconds(const std::string& schedstat) {
  std::ifstream in(schedstat);
  double nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds;
}

MicomFrame::Bytes SpeedFrame(uint8_t speed) {
  uint8_t payload[12] = {};
  bytecodec::PutBe32(payload, kSpeedId);
  payload[4 + kSpeedByte] = speed;
  return MicomFrame::WithPayload(0x01, payload, sizeof(payload));
}

// Writes `frames` speed frames to `pty`, one each `period`; the speed of
// frame i is i % 200. False when the line would not take them.
bool Play(const PtyPair& pty, long frames, Steady::duration period) {
  const Steady::time_point start = Steady::now();
  for (long i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + i * period);
    const MicomFrame::Bytes frame = SpeedFrame(static_cast<uint8_t>(i % 200));
    if (!pty.Write(std::vector<uint8_t>(frame.begin(), frame.end()))) return false;
  }
  return true;
}

double LongestGapMs(const std::vector<Steady::time_point>& taken) {
  double longest = 0;
  for (size_t i = 1; i < taken.size(); ++i) {
    longest = std::max(longest, std::chrono::duration<double, std::milli>(taken[i] - taken[i - 1]).count());
  }
  return longest;
}

struct LinkRound {
  size_t taken = 0;
  double cpuUsPerFrame = 0;
  double allocationsPerFrame = 0;
  double longestGapMs = 0;
  long saves = 0;
  bool lastSpeedSeen = false;
};

LinkRound RunLink(TimedRx& rx, const PtyPair& pty, long frames, Steady::duration period, bool saving) {
  LinkRound round;
  std::atomic<bool> stop{false};
  std::atomic<long> saves{0};
  std::thread saver;
  if (saving) {
    saver = std::thread([&] {
      // A save every 100 ms: far more often than the web or the interlock
      // change settings, each holding the lock as long as it takes.
      while (!stop.load()) {
        ConfigManager::Instance()->WriteConfiguration(false);
        saves.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  const std::string schedstat = "/proc/self/task/" + std::to_string(rx.reader()) + "/schedstat";
  allocation_counter::CountOnlyThread(rx.reader());  // the link's reader only
  const long long allocationsBefore = allocation_counter::Count();
  const double before = RunNanoseconds(schedstat);
  rx.Measure();
  const bool played = Play(pty, frames, period);
  const uint8_t last = static_cast<uint8_t>((frames - 1) % 200);
  round.lastSpeedSeen = played && WaitUntil([&] { return SharedManager::Board()->GetSpeed() == last; });
  const std::vector<Steady::time_point> taken = rx.Taken();
  const double used = RunNanoseconds(schedstat) - before;
  const long long allocations = allocation_counter::Count() - allocationsBefore;
  allocation_counter::CountOnlyThread(0);
  stop.store(true);
  if (saver.joinable()) saver.join();
  round.taken = taken.size();
  round.cpuUsPerFrame = taken.empty() ? 0 : used / 1000.0 / static_cast<double>(taken.size());
  round.allocationsPerFrame =
      taken.empty() ? 0 : static_cast<double>(allocations) / static_cast<double>(taken.size());
  round.longestGapMs = LongestGapMs(taken);
  round.saves = saves.load();
  return round;
}

// socat reading the same stream; its processor time a frame (µs), or -1.
double RunSocat(long frames, Steady::duration period) {
  PtyPair pty;
  if (!pty.ok()) return -1;
  const std::string from = "FILE:" + pty.slaveName() + ",raw,echo=0";
  std::vector<std::string> args = {"socat", "-u", from, "FILE:/dev/null"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  // socat has the line open once its file descriptor shows up.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  WaitUntil([&] {
    DIR* folder = opendir(fds.c_str());
    if (folder == nullptr) return false;
    int count = 0;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count > 5;  // ., .., stdin, stdout, stderr and more
  });
  const std::string schedstat = "/proc/" + std::to_string(pid) + "/schedstat";
  const double before = RunNanoseconds(schedstat);
  const bool played = Play(pty, frames, period);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double used = RunNanoseconds(schedstat) - before;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return played ? used / 1000.0 / static_cast<double>(frames) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  long rate = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (option == "--rate") {
      rate = std::atol(argv[i + 1]);
    }
  }
  if (seconds <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: micom_link_bench [--seconds S] [--rate N]\n");
    return 2;
  }
  const long frames = static_cast<long>(seconds * static_cast<double>(rate));
  const auto period = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / rate));

  TestRoot root;
  if (!Singleton<SharedManager>::Instance()->Init() || !ConfigManager::Instance()->Init()) {
    std::fprintf(stderr, "micom_link_bench: no shared board or settings\n");
    return 1;
  }
  ConfigManager::Instance()->GetCalibConf()->Speed.Signal = 0;  // the CAN speed is the main speed
  PtyPair pty;
  if (!pty.ok() || !pty.Link(root.Path(SerialMicomRx::kPort))) {
    std::fprintf(stderr, "micom_link_bench: no pseudo-terminal\n");
    return 1;
  }
  int result = 0;
  {
    QuietService service;
    TimedRx rx(service, static_cast<size_t>(frames) + 1000);
    rx.Start();
    // Warm up: the reader's first frames (its thread, Asio's handler memory).
    Play(pty, rate / 2, period);
    if (!WaitUntil([&] { return rx.reader() != 0; })) {
      std::fprintf(stderr, "micom_link_bench: the link took no frame\n");
      return 1;
    }
    rx.Taken();

    const LinkRound alone = RunLink(rx, pty, frames, period, false);
    const LinkRound saving = RunLink(rx, pty, frames, period, true);
    const double socat = RunSocat(frames, period);

    std::printf("serial receive link, %ld relayed frames at %ld a second:\n", frames, rate);
    std::printf("  link:  %zu frames taken, CPU %.2f us a frame, %.2f allocations a frame, longest gap %.2f ms%s\n",
                alone.taken, alone.cpuUsPerFrame, alone.allocationsPerFrame, alone.longestGapMs,
                alone.lastSpeedSeen ? "" : " (the last speed never reached the board)");
    if (socat > 0) {
      std::printf("  socat: CPU %.2f us a frame; ratio link/socat %.2f\n", socat, alone.cpuUsPerFrame / socat);
    } else {
      std::printf("  socat: did not run\n");
    }
    std::printf("  beside %ld settings saves: %zu frames taken, CPU %.2f us a frame, longest gap %.2f ms%s\n",
                saving.saves, saving.taken, saving.cpuUsPerFrame, saving.longestGapMs,
                saving.lastSpeedSeen ? "" : " (the last speed never reached the board)");
    if (!alone.lastSpeedSeen || !saving.lastSpeedSeen) result = 1;
  }
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
  return result;
}
