// The network manager's one-second pass: with eth0 up and both servers
// running, each pass asks the command executor twice ("pidof -s vistra",
// "pidof -s ovidra"). Printed: the median and 99th percentile of one such
// round trip through DeviceRunner and the simulated executor, beside the
// same pidof spawned directly (the outside reference), their ratio, and a
// whole pass.
//
// Runs in namespaces of its own (scripts/bench: enter-namespaces) with a
// board root, the simulated executor and sim/lan.
//
// usage: network_pass_bench [--rounds N]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main/kora/base/singleton.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/net/network_manager.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/device_runner.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/lan_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

struct Figures {
  double median = 0;
  double p99 = 0;
};

template <typename Step>
Figures Measure(int rounds, Step step) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(rounds));
  for (int round = 0; round < rounds; ++round) {
    const Steady::time_point start = Steady::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void SpawnPidof() {
  char program[] = "/usr/bin/pidof";
  char flag[] = "-s";
  char name[] = "vistra";
  char* argv[] = {program, flag, name, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(10, std::atoi(argv[++i]));
  }
  if (!ExecutorProcess::InOwnNamespaces()) {
    std::fprintf(stderr, "network_pass_bench: run through sim/board/enter-namespaces\n");
    return 1;
  }
  TestRoot root;
  ExecutorProcess executor(root);
  LanProcess lan(root);
  if (!executor.Start() || !lan.Start({"--no-dhcp"})) {
    std::fprintf(stderr, "network_pass_bench: executor or LAN did not start\n");
    return 1;
  }
  Singleton<SharedManager>::Instance()->Init();
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  conf->ETH.DHCP = false;
  CopyText(conf->ETH.IP, sizeof(conf->ETH.IP), "192.168.1.5");
  CopyText(conf->ETH.NETMASK, sizeof(conf->ETH.NETMASK), "255.255.255.0");
  CopyText(conf->ETH.GATEWAY, sizeof(conf->ETH.GATEWAY), "192.168.1.1");
  FakeClock clock;
  {
    NetworkManager network(clock);
    network.NICConfigure();
    network.Pass();
    WaitUntil([] { return LanProcess::Shell("pidof vistra ovidra").find(' ') != std::string::npos; });
    network.Pass();

    DeviceRunner runner;
    const Figures executorTrip = Measure(rounds, [&] { runner.Run("pidof -s vistra"); });
    const Figures direct = Measure(rounds, SpawnPidof);
    const Figures pass = Measure(rounds, [&] { network.Pass(); });
    std::printf("network pass: pidof through the executor  median %.2f ms  p99 %.2f ms\n", executorTrip.median,
                executorTrip.p99);
    std::printf("network pass: pidof spawned directly      median %.2f ms  p99 %.2f ms\n", direct.median, direct.p99);
    std::printf("network pass: executor / direct           %.2f\n",
                direct.median > 0 ? executorTrip.median / direct.median : 0.0);
    std::printf("network pass: one pass (2 round trips)    median %.2f ms  p99 %.2f ms\n", pass.median, pass.p99);
  }
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
  return 0;
}
