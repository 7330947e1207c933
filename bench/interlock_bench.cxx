// kora7's legacy interlock server beside socat. Printed, in one run:
// - a Read_DeviceVersion round trip on TCP 38813 (one connection per request,
//   as the app and the daemon's relay ask) beside the same 23 bytes echoed by
//   socat (TCP-LISTEN with fork, PIPE): median and 99th percentile, alone
//   and among 100 clients asking at once, and their ratios;
// - MakeRespList over 2,000 recordings (500 in each of the four folders),
//   per call, beside ls and jq making a JSON list of the same folders.
//
// Runs in namespaces of its own (scripts/bench: enter-namespaces): eth0 as a
// veth end, the server in this process on a laid-out board root.
//
// usage: interlock_bench [--rounds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_measure.h"
#include "bench/loopback_exchange.h"
#include "main/kora/base/singleton.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/net/legacy_sock_manager.h"
#include "main/kora/state/shared_manager.h"
#include "tests/interlock/common/interlock_test_frames.h"
#include "tests/interlock/daemon/daemon_rig.h"
#include "tests/support/executor_process.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kSocatPort = 39013;
constexpr int kCrowd = 100;
constexpr int kRecordingsPerFolder = 500;
constexpr int kListCalls = 20;
// Read_DeviceVersion's reply: header, status, two versions, end mark.
constexpr size_t kVersionReply = 19 + 12 + 4;

// One request on its own connection, read until `expected` bytes came; the
// time it took in microseconds, or a negative value when it failed.
double RoundTrip(int port, const Bytes& request, size_t expected) {
  const auto start = Steady::now();
  if (bench::LoopbackExchange(port, request, expected) < expected) return -1;
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

struct Timings {
  std::vector<double> micros;
  bool ok = true;
};

// `rounds` timed round trips while `crowd` other clients ask the same
// server as fast as they can.
Timings Measure(int port, const Bytes& request, size_t expected, int rounds, int crowd) {
  std::atomic<bool> stop{false};
  std::atomic<bool> crowdFailed{false};
  std::vector<std::thread> others;
  for (int i = 0; i < crowd; ++i) {
    others.emplace_back([&] {
      while (!stop.load()) {
        if (RoundTrip(port, request, expected) < 0) crowdFailed.store(true);
      }
    });
  }
  Timings timings;
  for (int i = 0; i < rounds; ++i) {
    const double micros = RoundTrip(port, request, expected);
    if (micros < 0) timings.ok = false;
    timings.micros.push_back(micros);
  }
  stop.store(true);
  for (std::thread& other : others) other.join();
  timings.ok = timings.ok && !crowdFailed.load();
  return timings;
}

void PrintRoundTrips(const char* setting, const Timings& server, const Timings& socat) {
  const double serverMedian = bench::Median(server.micros);
  const double serverTail = bench::Percentile(server.micros, 0.99);
  const double socatMedian = bench::Median(socat.micros);
  const double socatTail = bench::Percentile(socat.micros, 0.99);
  std::printf("legacy interlock server, Read_DeviceVersion round trip %s (%zu rounds): 38813 median %.0f us, p99 "
              "%.0f us; socat echo median %.0f us, p99 %.0f us; ratio %.2f (median), %.2f (p99)\n",
              setting, server.micros.size(), serverMedian, serverTail, socatMedian, socatTail,
              serverMedian / socatMedian, serverTail / socatTail);
}

void LayOutRecordings(const TestRoot& root) {
  for (const char* folder : InterlockAPILEGACY::kRecordFolders) {
    const std::string dir = root.Path(std::string(InterlockAPILEGACY::kCardRoot) + "/" + folder);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kRecordingsPerFolder; ++i) {
      char name[64];
      std::snprintf(name, sizeof(name), "/202401%02d_%02d%02d%02d_%s.mp4", 1 + i % 28, i / 60 % 24, i % 60, i % 60,
                    folder);
      std::ofstream(dir + name) << "v";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 500;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) rounds = std::max(10, std::atoi(argv[2]));
  if (!ExecutorProcess::InOwnNamespaces()) {
    std::fprintf(stderr, "interlock_bench: run it in namespaces of its own (sim/board/enter-namespaces)\n");
    return 1;
  }
  TestRoot root;
  MakeEth0();
  RecordingNeighbours neighbours;
  if (!Singleton<SharedManager>::Instance()->Init()) {
    std::fprintf(stderr, "interlock_bench: no shared state board\n");
    return 1;
  }
  ConfigManager::Instance();
  LegacySockManager::Options options;
  options.startDiscovery = false;
  auto server = std::make_unique<LegacySockManager>(std::move(options));
  if (server->Start(0, 0) != 0 || !WaitUntil([&] { return server->Listening(); })) {
    std::fprintf(stderr, "interlock_bench: the server did not listen\n");
    return 1;
  }

  // socat answers each connection with the request's bytes, from a process
  // of its own, as the server answers from a thread of its own.
  std::vector<std::string> args = {"socat", "TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr,fork,backlog=128",
                                   "PIPE"};
  std::vector<char*> socatArgv;
  for (std::string& arg : args) socatArgv.push_back(arg.data());
  socatArgv.push_back(nullptr);
  pid_t socat = 0;
  if (posix_spawnp(&socat, "socat", nullptr, nullptr, socatArgv.data(), environ) != 0) {
    std::fprintf(stderr, "interlock_bench: socat did not start\n");
    return 1;
  }
  const Bytes request = TestFrame(14, {});
  const bool socatUp = WaitUntil([&] { return RoundTrip(kSocatPort, request, request.size()) >= 0; });

  bool ok = socatUp;
  for (int crowd : {0, kCrowd}) {
    if (!ok) break;
    // socat forks for every connection: among 100 clients a round trip of
    // its takes a second or more, so that part times fewer rounds.
    const int timed = crowd == 0 ? rounds : std::max(10, rounds / 10);
    const Timings own = Measure(LegacySockManager::kPort, request, kVersionReply, timed, crowd);
    const Timings echo = Measure(kSocatPort, request, request.size(), timed, crowd);
    ok = own.ok && echo.ok;
    if (ok) PrintRoundTrips(crowd == 0 ? "alone" : "among 100 clients", own, echo);
  }
  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
  server.reset();
  if (!ok) {
    std::fprintf(stderr, "interlock_bench: a round trip failed\n");
    return 1;
  }

  // The recording list.
  LayOutRecordings(root);
  std::vector<double> listMicros;
  size_t listed = 0;
  for (int i = 0; i < kListCalls; ++i) {
    const auto start = Steady::now();
    listed = InterlockAPILEGACY::RecordListJson(InterlockAPILEGACY::kCardRoot).size();
    listMicros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  const std::string card = root.Path(InterlockAPILEGACY::kCardRoot);
  const std::string script = "cd '" + card + "' && ls -1 NOR EVT DSM ZUNA | jq -R -s 'split(\"\\n\")' >/dev/null";
  std::vector<double> referenceMicros;
  for (int i = 0; i < kListCalls; ++i) {
    const auto start = Steady::now();
    const bench::ChildRun run = bench::RunChild({"sh", "-c", script});
    if (!run.ok) {
      std::fprintf(stderr, "interlock_bench: ls | jq failed\n");
      return 1;
    }
    referenceMicros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  std::printf("legacy interlock server, MakeRespList over %d recordings (%zu bytes of JSON): median %.0f us per call; "
              "ls | jq over the same folders median %.0f us; ratio %.2f\n",
              4 * kRecordingsPerFolder, listed, bench::Median(listMicros), bench::Median(referenceMicros),
              bench::Median(listMicros) / bench::Median(referenceMicros));
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
  return 0;
}
