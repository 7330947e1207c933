// One frame's round trip over the algorithm link against the simulated
// algorithm: SetVehicle_CANData then SetInputImage (the frame copied into
// its slot, the descriptor sent, the reply awaited), while the callback
// thread fetches each monitoring result as the front-end does. Reports the
// median and 99th percentile of the round trip and the processor time per
// frame of this process (the client) and of the algorithm process.
// Runs in its own IPC namespace (the segment's key is fixed):
//   sim/board/enter-namespaces build/bench/bin/algorithm_link_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_measure.h"
#include "main/kora/algorithm/idsm_ipc.h"
#include "sim/common/frame_mark.h"
#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

IDsmIPC* gClient = nullptr;
std::atomic<long> gResults{0};

void OnResult() {
  gClient->IPC_VX_GetResultDSM();
  gResults.fetch_add(1);
}

double OwnCpuSeconds() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_FrameRoundTrip(benchmark::State& state) {
  TestRoot root;
  BoardProcess algorithm(root, false);
  if (!algorithm.Start({TestPaths::Program("kora7-algorithm")}) ||
      !algorithm.WaitForOutput("serving", std::chrono::seconds(5))) {
    state.SkipWithError("the simulated algorithm did not start");
    return;
  }
  IDsmIPC::Timing timing;
  timing.launchSettle = std::chrono::milliseconds(0);
  IDsmIPC ipc(timing);
  ipc.start();
  gClient = &ipc;
  ipc.IPC_VX_SetCallback_NotifyResultDSM(&OnResult);
  if (ipc.IPC_VX_Create() != 1) {
    state.SkipWithError("no segment");
    return;
  }
  ipc.IPC_VX_ThreadSet();

  std::vector<uint8_t> frame(IDsmIPC::kFrameSize, 90);
  FrameMarkData mark;
  mark.state = 1u << FrameMark::kEyesClosed;
  std::vector<double> trips;
  const pid_t peer = algorithm.ProgramPid();
  const double ownStart = OwnCpuSeconds();
  const double peerStart = bench::ProcessorSeconds(peer);
  unsigned long number = 0;
  for (auto _ : state) {
    mark.sequence = static_cast<uint16_t>(++number);
    FrameMark::Paint(frame.data(), nullptr, 1280, 720, mark);
    const auto start = std::chrono::steady_clock::now();
    ipc.IPC_VX_SetVehicle_CANData(0x30050);
    const int result = ipc.IPC_VX_SetInputImage(frame.data(), static_cast<int>(number), 0x180111);
    trips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (result != 1) {
      state.SkipWithError("a frame was refused");
      break;
    }
  }
  // Let the last results arrive before the processor time is read.
  for (int i = 0; i < 200 && gResults.load() < static_cast<long>(number); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double frames = static_cast<double>(std::max<unsigned long>(number, 1));
  std::sort(trips.begin(), trips.end());
  if (!trips.empty()) {
    state.counters["median_us"] = trips[trips.size() / 2];
    state.counters["p99_us"] = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
  }
  state.counters["client_cpu_us_per_frame"] = (OwnCpuSeconds() - ownStart) * 1e6 / frames;
  state.counters["algorithm_cpu_us_per_frame"] = (bench::ProcessorSeconds(peer) - peerStart) * 1e6 / frames;
  state.counters["results"] = static_cast<double>(gResults.load());
  ipc.stop();
  gClient = nullptr;
}
BENCHMARK(BM_FrameRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
