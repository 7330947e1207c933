/*
 * Implements the driven factory thread and the fixture's helpers. Each idle pass of the factory
 * loop waits 10 ms of real time on the port, then moves the fake clock by one period only if that
 * keeps it at or below the hold. SetUp must have the executor, board, settings and station running
 * before StartFactory makes the thread. RunUntil raises the hold, waits for the clock and lets a
 * few passes go by. The destructor deletes the factory before the singletons it set up are
 * destroyed.
 */
#include "tests/main/kora/factory/manufacture_fixture.h"

#include <thread>

#include "main/kora/camera/camera_factory.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/display/display_factory.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/wait_until.h"

DrivenManufacture::~DrivenManufacture() {
  // Let the loop leave before this class's members go.
  Stop();
  WaitUntil([this] { return !IsRunning(); });
}

int DrivenManufacture::WaitForPort(pollfd* entry, std::chrono::milliseconds period) {
  mPasses.fetch_add(1);
  const int ready = poll(entry, 1, 10);
  // Data on the port, or an error, goes straight back to the loop and leaves the clock where it
  // is.
  if (ready != 0) return ready;
  const long long next = (mClock.SteadyNow() + period).time_since_epoch().count();
  // With the hold at start+1000 ms and a period of 100 ms: at start+900 the next step is 1000,
  // which is not beyond the hold, so the clock advances. At start+1000 the next step would be
  // 1100, so the clock stays.
  if (next <= mHold.load()) mClock.Advance(period);
  return 0;
}

ManufactureTest::~ManufactureTest() {
  // The factory goes first, while the display, camera, settings and board it may still use exist.
  factory.reset();
  // What the factory thread set up for the process.
  DisplayFactory::Destroy();
  CameraFactory::Destroy();
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
}

void ManufactureTest::SetUp() {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
  ASSERT_TRUE(executor.Start()) << executor.Output();
  ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  ConfigManager::Instance()->Init();
  ASSERT_TRUE(station.Start()) << station.Output();
}

void ManufactureTest::StartFactory() {
  factory = std::make_unique<DrivenManufacture>(clock);
  ASSERT_EQ(factory->Start(0, 0), 0);
  // The loop runs once it passed at least once.
  ASSERT_TRUE(WaitUntil([this] { return factory->Passes() > 1; }));
}

void ManufactureTest::IdlePasses(int count) {
  const long target = factory->Passes() + count;
  ASSERT_TRUE(WaitUntil([&] { return factory->Passes() >= target; }));
}

void ManufactureTest::RunUntil(Clock::SteadyTime at) {
  factory->HoldAt(at);
  // The clock moves in whole periods and may stop just short of a hold that is off its grid: with
  // the hold at 1050, it stops at 1000, and 1000 + 100 > 1050 ends the wait.
  ASSERT_TRUE(WaitUntil([&] { return clock.SteadyNow() + Manufacture::kPassPeriod > at; }));
  IdlePasses();
}

std::vector<std::string> ManufactureTest::ResponsesFrom(size_t from) const {
  const std::vector<std::string> all = station.Responses();
  // A start at or past the end gives an empty list rather than an invalid range.
  return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(from), all.end())
                           : std::vector<std::string>();
}

std::string ManufactureTest::WaitForResponse(size_t index) {
  // The text stands in the place of the response, so a caller's EXPECT_EQ fails with a readable
  // value instead of indexing past the list.
  if (!station.WaitForResponses(index + 1)) return "(no response " + std::to_string(index) + ")";
  return station.Responses()[index];
}
