// The interlock daemon's relay beside the direct way. Printed, in one run:
// - a Read_DeviceVersion round trip through the daemon (TCP 38814) beside the
//   same request straight to the legacy server's stand-in on 38813: median
//   and 99th percentile, and their ratio;
// - a 50 MB Download_Video through the daemon (the file in pieces of at most
//   1024 bytes) beside the same file copied over loopback TCP by socat: MB/s
//   of each, and the processor seconds per 100 MB of the daemon and of socat.
//
// Runs in namespaces of its own (scripts/bench: enter-namespaces): eth0 as a
// veth end, the built `interlock` program and the scripted legacy server of
// the daemon's tests.
//
// usage: interlock_relay_bench [--rounds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_measure.h"
#include "bench/loopback_exchange.h"
#include "tests/interlock/common/interlock_test_frames.h"
#include "tests/interlock/daemon/daemon_rig.h"
#include "tests/support/board_process.h"
#include "tests/support/executor_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kClipBytes = 50u << 20;
constexpr int kSocatPort = 39000;

Bytes FileReply(uint8_t type, const std::string& path) {
  Bytes body(4 + 128, 0);
  std::copy(path.begin(), path.end(), body.begin() + 4);
  return TestFrame(type, body, 2001, 4001);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 500;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) rounds = std::max(10, std::atoi(argv[2]));
  if (!ExecutorProcess::InOwnNamespaces()) {
    std::fprintf(stderr, "interlock_relay_bench: run it in namespaces of its own (sim/board/enter-namespaces)\n");
    return 1;
  }
  TestRoot root;
  MakeEth0();
  LegacyStandIn standIn(root);
  if (!standIn.Start()) {
    std::fprintf(stderr, "interlock_relay_bench: the legacy server's stand-in did not start\n");
    return 1;
  }
  const Bytes version = TestFrame(14, {0, 0, 0, 0, 0, 2, 8, 3, 0, 0, 1, 2}, 2001, 4001);
  standIn.SetReply(14, {version});
  const std::string clip = "/mnt/sdcard/NOR/20260101_101010_N.mp4";
  {
    std::filesystem::create_directories(std::filesystem::path(root.Path(clip)).parent_path());
    std::ofstream out(root.Path(clip), std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    for (size_t written = 0; written < kClipBytes; written += block.size()) out.write(block.data(), block.size());
  }
  standIn.SetReply(24, {FileReply(24, clip)});

  BoardProcess daemon(root, false);
  if (!daemon.Start({TestPaths::Program("interlock")}) ||
      !WaitUntil([&] { return bench::LoopbackExchange(38814, TestFrame(14, {}), version.size()) == version.size(); })) {
    std::fprintf(stderr, "interlock_relay_bench: the daemon did not come up\n%s\n", daemon.Output().c_str());
    return 1;
  }

  const Bytes request = TestFrame(14, {});
  std::vector<double> relayed;
  std::vector<double> direct;
  for (int i = 0; i < rounds; ++i) {
    for (auto [port, times] : {std::make_pair(38814, &relayed), std::make_pair(38813, &direct)}) {
      const auto start = Steady::now();
      if (bench::LoopbackExchange(port, request, version.size()) != version.size()) {
        std::fprintf(stderr, "interlock_relay_bench: a round trip through %d failed\n", port);
        return 1;
      }
      times->push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
    }
  }
  std::printf("interlock relay, Read_DeviceVersion round trip (%d rounds): through 38814 median %.0f us, p99 %.0f us; "
              "straight to 38813 median %.0f us, p99 %.0f us; ratio %.2f (median), %.2f (p99)\n",
              rounds, Median(relayed), bench::Percentile(relayed, 0.99), Median(direct), bench::Percentile(direct, 0.99),
              Median(relayed) / Median(direct), bench::Percentile(relayed, 0.99) / bench::Percentile(direct, 0.99));

  // Download_Video through the daemon.
  const double daemonBefore = bench::ProcessorSeconds(daemon.ProgramPid());
  auto start = Steady::now();
  const size_t got = bench::LoopbackExchange(38814, TestFrame(24, {'N', 'O', 'R', 0}), 0);
  const double relaySeconds = std::chrono::duration<double>(Steady::now() - start).count();
  const double daemonSeconds = bench::ProcessorSeconds(daemon.ProgramPid()) - daemonBefore;
  if (got != 19 + 4 + kClipBytes + 4) {
    std::fprintf(stderr, "interlock_relay_bench: the download brought %zu bytes\n", got);
    return 1;
  }

  // The same file over loopback TCP by socat.
  const std::string listen = "TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr";
  const std::string file = "OPEN:" + root.Path(clip) + ",rdonly";
  std::vector<std::string> args = {"socat", "-u", file, listen};
  std::vector<char*> argvSocat;
  for (std::string& arg : args) argvSocat.push_back(arg.data());
  argvSocat.push_back(nullptr);
  pid_t socat = 0;
  if (posix_spawnp(&socat, "socat", nullptr, nullptr, argvSocat.data(), environ) != 0) {
    std::fprintf(stderr, "interlock_relay_bench: socat did not start\n");
    return 1;
  }
  int sock = -1;
  WaitUntil([&] { return (sock = bench::ConnectLoopback(kSocatPort)) >= 0; });
  start = Steady::now();
  size_t copied = 0;
  static char buffer[1 << 16];
  for (ssize_t count; sock >= 0 && (count = recv(sock, buffer, sizeof(buffer), 0)) > 0;) copied += static_cast<size_t>(count);
  const double socatSeconds = std::chrono::duration<double>(Steady::now() - start).count();
  if (sock >= 0) close(sock);
  int status = 0;
  rusage usage{};
  wait4(socat, &status, 0, &usage);
  if (copied != kClipBytes) {
    std::fprintf(stderr, "interlock_relay_bench: socat brought %zu bytes\n", copied);
    return 1;
  }
  const double mb = static_cast<double>(kClipBytes) / 1e6;
  std::printf("interlock relay, Download_Video of 50 MB: through 38814 %.0f MB/s, daemon %.2f CPU s per 100 MB; "
              "socat over loopback %.0f MB/s, %.2f CPU s per 100 MB; throughput ratio %.2f\n",
              mb / relaySeconds, daemonSeconds * 100 / mb, mb / socatSeconds, CpuSeconds(usage) * 100 / mb,
              (mb / relaySeconds) / (mb / socatSeconds));
  return 0;
}
