// Timings of the log ring: lines per second through the log call with the
// ring on (one and four logging threads), and how long an extract of a full
// ring holds the ring's lock (loggers drop their lines after 300 ms
// meanwhile). Not a test: run it from an optimised build,
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORA_BENCH=ON
//   cmake --build build/bench --target log_ring_bench && build/bench/bin/log_ring_bench
// It lays out its own partition file under a temporary root.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/device_debug.h"
#include "main/kora/system/log_ring_layout.h"
#include "main/kora/system/log_save_manager.h"

namespace {

using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Lines per second over `threads` threads each logging `lines` lines.
double LinesPerSecond(int threads, int lines) {
  const auto start = Steady::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, lines] {
      for (int i = 0; i < lines; ++i) {
        DeviceDebug::Print(DeviceDebug::White, "bench thread %d line %d with some text of a usual length%s\n", t, i,
                           "");
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return threads * lines / Seconds(Steady::now() - start);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kora7-ring-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/dev");
  std::filesystem::create_directories(root + "/tmp");
  {
    std::ofstream part(root + "/dev/nandg3", std::ios::binary);
    const std::string erased(8 << 20, '\xff');
    part.write(erased.data(), static_cast<std::streamsize>(erased.size()));
  }
  setenv("KORA7_ROOT", root.c_str(), 1);
  // The console is not what is measured.
  FILE* console = std::freopen("/dev/null", "w", stdout);
  if (console == nullptr) return 1;

  LogSaveManager ring;
  ring.Init();
  const double one = LinesPerSecond(1, 20000);
  const double four = LinesPerSecond(4, 5000);
  // Fill the ring once round, then extract it whole.
  LinesPerSecond(1, static_cast<int>(LogRingLayout::kSlots));
  const auto start = Steady::now();
  ring.ExtractFile("/tmp/extract.txt");
  const double extract = Seconds(Steady::now() - start);
  ring.Close();

  std::fprintf(stderr, "log call with the ring on, 1 thread:  %.0f lines/s\n", one);
  std::fprintf(stderr, "log call with the ring on, 4 threads: %.0f lines/s\n", four);
  std::fprintf(stderr, "extract of a full ring (%u frames): lock held %.0f ms\n",
               static_cast<unsigned>(LogRingLayout::kSlots), extract * 1000.0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
