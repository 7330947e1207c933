// The factory thread on a test's board root, served by the simulated test
// station over a pseudo-terminal: the command executor, the shared state
// board and the settings of the root, the station (sim/factory) in relay
// mode, and a factory thread whose windows run on a driven clock.
//
// The driven clock: every pass of the factory loop that finds nothing on the
// line spends the pass period (100 ms) on the clock, but never beyond the
// hold the test sets, so a test can keep a window open, or let it run out,
// independent of how fast the machine is.
#ifndef TESTS_MAIN_KORA_FACTORY_MANUFACTURE_FIXTURE_H_
#define TESTS_MAIN_KORA_FACTORY_MANUFACTURE_FIXTURE_H_

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "main/kora/factory/manufacture.h"
#include "tests/support/executor_process.h"
#include "tests/support/factory_station.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

// A factory thread whose idle passes drive `clock` up to a hold.
class DrivenManufacture : public Manufacture {
 public:
  explicit DrivenManufacture(FakeClock& clock) : Manufacture(clock), mClock(clock) {
    mHold.store(clock.SteadyNow().time_since_epoch().count());
  }
  ~DrivenManufacture() override;

  // The clock goes no further than `at` (steady time of the clock).
  void HoldAt(Clock::SteadyTime at) { mHold.store(at.time_since_epoch().count()); }
  // Passes of the loop so far.
  long Passes() const { return mPasses.load(); }

 protected:
  int WaitForPort(pollfd* entry, std::chrono::milliseconds period) override;

 private:
  FakeClock& mClock;
  std::atomic<long long> mHold;
  std::atomic<long> mPasses{0};
};

class ManufactureTest : public ::testing::Test {
 protected:
  ~ManufactureTest() override;

  // Starts executor, board, settings and station (every test's first step).
  void SetUp() override;
  // Makes and starts the factory thread.
  void StartFactory();

  // Steady time `ms` after `from` on the driven clock.
  static Clock::SteadyTime After(Clock::SteadyTime from, long long ms) {
    return from + std::chrono::milliseconds(ms);
  }
  // Lets the clock reach `at` and waits until the loop passed it a few
  // times (so whatever was due by then has happened).
  void RunUntil(Clock::SteadyTime at);
  // The station's responses from index `from` on.
  std::vector<std::string> ResponsesFrom(size_t from) const;
  // Waits for the response number `index` (0-based) and returns it.
  std::string WaitForResponse(size_t index);
  // Lets the loop pass a few times with the clock where it is.
  void IdlePasses(int count = 5);

  // A box without a serial number.
  TestRoot root{{"--serial", ""}};
  ExecutorProcess executor{root};
  FactoryStation station{root};
  FakeClock clock;
  LogCapture log;
  std::unique_ptr<DrivenManufacture> factory;
};

#endif  // TESTS_MAIN_KORA_FACTORY_MANUFACTURE_FIXTURE_H_
