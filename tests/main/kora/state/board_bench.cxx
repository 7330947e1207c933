// Timings of the shared state board's getters and of the looper threads'
// message path. Not a test: run it from an optimised build,
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORA_BENCH=ON
//   cmake --build build/bench --target board_bench && build/bench/bin/board_bench
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/lthread.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Body>
double NanosecondsPerCall(Body body, std::chrono::milliseconds duration) {
  long calls = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; ++i) body();
    calls += 1000;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
}

// Four readers run `read` while a writer updates the records 30 times a
// second; the mean time per read over the readers.
template <typename Read>
double UnderLoad(SharedData* board, Read read) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    TagPSRResult psr{};
    face_info_t face{};
    // Each round writes the counter into the first word of each record and into the speed, then
    // sleeps 33 ms, which gives about 30 writes a second.
    for (unsigned i = 0; !stop.load(); ++i) {
      psr.word[0] = i;
      face.word[0] = static_cast<int32_t>(i);
      board->SetPsr(psr);
      board->SetPfidRaw(face);
      board->SetSpeed(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  std::vector<double> results(4);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < results.size(); ++r) {
    // Each reader writes only its own slot in results, so the slots need no lock.
    readers.emplace_back([&, r] { results[r] = NanosecondsPerCall(read, std::chrono::milliseconds(1000)); });
  }
  for (auto& reader : readers) reader.join();
  // The writer is stopped only after every reader has joined, so it runs for the whole measured
  // second.
  stop = true;
  writer.join();
  double sum = 0;
  for (double result : results) sum += result;
  return sum / static_cast<double>(results.size());
}

class LatencyThread : public android::vexar::LThread {
 public:
  void onMessage(int) override {
    // The time is taken before the lock, so waiting for the mutex is not counted in the latency.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    mLatencies.push_back(std::chrono::duration<double, std::micro>(now - mPosted).count());
    mChanged.notify_all();
  }
  void Post() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Post is called again only after WaitFor has seen the previous message, so mPosted is never
      // overwritten while a message is still in flight.
      mPosted = Clock::now();
    }
    PostMessage(this, 1, 0);
  }
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mLatencies.size() >= count; });
  }
  std::vector<double> latencies() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLatencies;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  Clock::time_point mPosted;
  std::vector<double> mLatencies;
};

void BoardTimings(SharedData* board) {
  TagPSRResult psr;
  face_info_t face;
  std::printf("GetSpeed (atomic)      alone %7.1f ns   4 readers + 30 Hz writer %7.1f ns\n",
              NanosecondsPerCall([&] { (void)board->GetSpeed(); }, std::chrono::milliseconds(500)),
              UnderLoad(board, [&] { (void)board->GetSpeed(); }));
  std::printf("GetPsr (lock 3)        alone %7.1f ns   4 readers + 30 Hz writer %7.1f ns\n",
              NanosecondsPerCall([&] { board->GetPsr(psr); }, std::chrono::milliseconds(500)),
              UnderLoad(board, [&] { board->GetPsr(psr); }));
  std::printf("GetPfidRaw (lock 2)    alone %7.1f ns   4 readers + 30 Hz writer %7.1f ns\n",
              NanosecondsPerCall([&] { board->GetPfidRaw(face); }, std::chrono::milliseconds(500)),
              UnderLoad(board, [&] { board->GetPfidRaw(face); }));
}

void LooperTimings() {
  android::sp<LatencyThread> thread = new LatencyThread();
  thread->run("latency", android::PRIORITY_DEFAULT, 0);
  while (thread->LooperEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const size_t rounds = 2000;
  for (size_t i = 1; i <= rounds; ++i) {
    thread->Post();
    thread->WaitFor(i);
  }
  std::vector<double> latencies = thread->latencies();
  std::sort(latencies.begin(), latencies.end());
  // The list is sorted first. With 2000 rounds, the median is entry 1000 and p99 is entry 1980.
  std::printf("PostMessage -> onMessage  median %.1f us   p99 %.1f us   max %.1f us\n", latencies[rounds / 2],
              latencies[rounds * 99 / 100], latencies.back());
  const double send = NanosecondsPerCall([&] { android::vexar::LThread::SendMessage(thread.get(), 2); },
                                         std::chrono::milliseconds(500));
  // The per-call time comes back in nanoseconds and is printed in microseconds.
  std::printf("SendMessage round trip    %.1f us\n", send / 1000.0);
}

}  // namespace

int main() {
  // The process id makes each run's root unique.
  const std::string root = "/tmp/kora7-bench." + std::to_string(getpid());
  setenv("KORA7_ROOT", root.c_str(), 1);
  {
    // The manager is scoped so that it is destroyed before the looper timings start.
    SharedManager manager;
    if (!manager.Init()) return 1;
    BoardTimings(manager.GetMemory());
  }
  LooperTimings();
  // _exit skips stdio's own flushing at exit, so stdout is flushed here first.
  std::fflush(stdout);
  _exit(0);  // the looper thread is registered for the life of the process
}
