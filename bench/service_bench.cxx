// The service thread's costs: one steady pass (state 4, mode 1) over the
// real board, settings and card-detect file with the warning thread taking
// the pass's Process, and one "get_video_live" D-Bus reply. Reports the
// time and the heap allocations of each. A pass holds the lock that mode
// requests and capture results wait on, so it must stay short.
//   build/bench/bin/service_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "bench/allocation_counter.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/warning/notify_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/service/service_dbus.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/base/singleton.h"
#include "tests/support/quiet_outputs.h"
#include "tests/support/test_root.h"

namespace {

struct Board {
  Board() {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.Path("/run/dbus/no-bus")).c_str(), 1);
    Singleton<SharedManager>::Instance()->Init();
    ConfigManager::Instance()->Init();
  }
  ~Board() {
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
    SaveImageManager::Destroy();
  }
  TestRoot root;
};

void BM_SteadyPass(benchmark::State& state) {
  Board board;
  QuietOutputs outputs;
  NotifyManager notify(outputs, Clock::System());
  RService service(Clock::System(), &notify);
  service.SetDiagnosisFlag(0);
  service.ServicePass();
  service.ServicePass();
  const long long before = allocation_counter::Count();
  for (auto _ : state) service.ServicePass();
  state.counters["allocations/pass"] =
      static_cast<double>(allocation_counter::Count() - before) / static_cast<double>(state.iterations());
  state.counters["mode"] = service.GetOperationMode();
}
BENCHMARK(BM_SteadyPass)->Unit(benchmark::kMicrosecond);

void BM_DbusGetMethod(benchmark::State& state) {
  Board board;
  const std::string request = "get_video_live";
  const long long before = allocation_counter::Count();
  for (auto _ : state) benchmark::DoNotOptimize(DbusGetMethod(request));
  state.counters["allocations/call"] =
      static_cast<double>(allocation_counter::Count() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DbusGetMethod)->Unit(benchmark::kMicrosecond);

}  // namespace
