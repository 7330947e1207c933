// RSerial on a pseudo-terminal: read sizes, the read time-out and its tick
// (timed by the link's own stamps taken in its handlers), a line that goes
// away, start and stop, writes to a slow reader, the line settings.
#include "main/kora/serial/rserial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/pty_pair.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Stamp = std::chrono::steady_clock::time_point;

// A link that records what its hooks see, stamped when they run; a tick is
// stamped at the start of the deadline's handler, before the link reads the
// clock for the next deadline, so that the gap to the next tick's stamp is
// never shorter than the delay the tick asked for.
class ProbeSerial : public RSerial {
 public:
  ProbeSerial() : RSerial("ProbeSerial") {}
  // Stopping here halts the link before this object's lock and vectors, which the hooks use, are
  // destroyed.
  ~ProbeSerial() override { Stop(); }

  // The time-out is set before Start so the first deadline uses it. The first read is queued only
  // when Start returned 1, and Start's result is passed back unchanged.
  int Begin(const std::string& port, int baud, unsigned firstRead, int timeoutMs = 1000) {
    SetReadTimeout(timeoutMs);
    const int started = Start(port.c_str(), baud);
    if (started) AsyncReadBytes(firstRead);
    return started;
  }
  // Cancelling the read timer is how the tests restart the tick after OnTimeout returned 0.
  void Rearm() { CancelReadTimer(); }

  // The size OnReadBytes returns for the next read. It is atomic because the test sets it while
  // the worker reads it.
  std::atomic<unsigned> nextRead{17};
  // OnTimeout's return value. The tests expect the next tick that many milliseconds later, and
  // none after a return of 0.
  std::atomic<int> tickResult{1000};

  struct Read {
    Stamp at;
    unsigned count;
  };
  // Each accessor copies its vector under the lock, since the worker appends concurrently.
  std::vector<Read> Reads() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mReads;
  }
  std::vector<Stamp> Ticks() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mTicks;
  }
  std::vector<uint8_t> Bytes() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mBytes;
  }

 protected:
  // Stamps the read, copies `count` bytes out of the link's buffer, and asks for nextRead bytes
  // next.
  unsigned OnReadBytes(unsigned count) override {
    std::lock_guard<std::mutex> lock(mLock);
    mReads.push_back({std::chrono::steady_clock::now(), count});
    mBytes.insert(mBytes.end(), Buffer(), Buffer() + count);
    return nextRead.load();
  }
  void CheckDeadline(const boost::system::error_code& error) override {
    // Taken before the base handler runs, so the stamp precedes the clock reading the base uses
    // for the next deadline.
    mChecked = std::chrono::steady_clock::now();
    RSerial::CheckDeadline(error);
  }
  int OnTimeout() override {
    std::lock_guard<std::mutex> lock(mLock);
    // Records the handler's start stamp, not the current time, so a slow worker cannot shrink the
    // measured gap.
    mTicks.push_back(mChecked);
    return tickResult.load();
  }

 private:
  mutable std::mutex mLock;
  // Written in CheckDeadline and read in OnTimeout, both on the worker, so it is not locked.
  Stamp mChecked;  // the worker's alone
  std::vector<Read> mReads;
  std::vector<Stamp> mTicks;
  std::vector<uint8_t> mBytes;
};

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Byte i is (i * 7 + i / 251) mod 256. The i / 251 term shifts later cycles, so i = 256 gives
  // 0x01 where i = 0 gave 0x00, and a repeated or dropped block shows.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Signed milliseconds as a double, negative when `to` comes before `from`.
double Ms(Stamp from, Stamp to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

TEST(RSerialTest, AReadLargerThanTheBufferCompletesWithTheBufferFull) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ProbeSerial link;
  link.nextRead = 0;
  // The first read asks for 20000 bytes, more than the 9000 sent, and the test expects it to
  // complete with the buffer full.
  ASSERT_EQ(link.Begin(pty.slaveName(), 115200, 20000), 1);
  ASSERT_TRUE(pty.Write(Pattern(9000)));
  ASSERT_TRUE(WaitUntil([&] { return !link.Reads().empty(); }));
  const std::vector<ProbeSerial::Read> reads = link.Reads();
  EXPECT_EQ(reads.front().count, RSerial::kBufferSize);
  const std::vector<uint8_t> bytes = link.Bytes();
  const std::vector<uint8_t> sent = Pattern(9000);
  // Compares the buffer-full read with the first kBufferSize bytes sent, which assumes kBufferSize
  // is at most 9000.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + RSerial::kBufferSize, sent.begin()));
}

TEST(RSerialTest, TheTickComesAReadTimeOutAfterTheLastReadThenAtTheHooksPace) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ProbeSerial link;
  link.nextRead = 4;
  link.tickResult = 100;
  // The reads are 4 bytes each to match the 4-byte writes, with a 300 ms time-out and a 100 ms
  // tick after it.
  ASSERT_EQ(link.Begin(pty.slaveName(), 115200, 4, 300), 1);
  // Reads keep the tick away.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pty.Write({1, 2, 3, 4}));
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(WaitUntil([&] { return link.Reads().size() == 4 && link.Ticks().size() >= 6; }));
  const Stamp lastRead = link.Reads().back().at;
  const std::vector<Stamp> ticks = link.Ticks();
  // The -1 ms allows for stamp jitter: no tick may come while reads keep arriving.
  for (const Stamp& tick : ticks) EXPECT_GE(Ms(lastRead, tick), -1.0) << "a tick while reads came";
  EXPECT_GE(Ms(lastRead, ticks[0]), 299.0);
  // Then every 100 ms: never sooner, and on average far from the 300 ms
  // time-out.
  double total = 0;
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], milliseconds(100));
    total += Ms(ticks[i - 1], ticks[i]);
  }
  // An average under 250 ms shows the hook's 100 ms pace, not the 300 ms time-out.
  EXPECT_LT(total / 5, 250.0);
}

TEST(RSerialTest, ATickOfZeroStopsTheTickUntilTheTimerIsRearmed) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ProbeSerial link;
  link.tickResult = 0;
  ASSERT_EQ(link.Begin(pty.slaveName(), 115200, 17, 300), 1);
  ASSERT_TRUE(WaitUntil([&] { return link.Ticks().size() == 1; }));
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(link.Ticks().size(), 1u) << "the tick went on after it returned 0";

  // A rearm during silence brings one tick two seconds on.
  const Stamp rearmed = std::chrono::steady_clock::now();
  link.Rearm();
  ASSERT_TRUE(WaitUntil([&] { return link.Ticks().size() == 2; }));
  // The tick after a rearm is expected at least 2 s (1999 ms) later.
  EXPECT_GE(Ms(rearmed, link.Ticks()[1]), 1999.0);
}

TEST(RSerialTest, ALineThatGoesAwayIsRetriedSlowlyWithOneLineAndTheTickGoesOn) {
  LogCapture log;
  auto pty = std::make_unique<PtyPair>();
  ASSERT_TRUE(pty->ok());
  ProbeSerial link;
  link.nextRead = 1;
  link.tickResult = 200;
  ASSERT_EQ(link.Begin(pty->slaveName(), 115200, 1, 500), 1);
  ASSERT_TRUE(pty->Write({0x55}));
  ASSERT_TRUE(WaitUntil([&] { return link.Reads().size() == 1; }));
  // Stamped before the pseudo-terminal is destroyed, so every later read and tick is measured from
  // the loss.
  const Stamp closed = std::chrono::steady_clock::now();
  pty.reset();

  std::this_thread::sleep_for(seconds(5));
  const std::vector<ProbeSerial::Read> reads = link.Reads();
  // Each error is followed by a zero-length read that asks the hook for the
  // next size; from 2 s on they come at most twice a second.
  size_t zeroReads = 0;
  size_t late = 0;
  for (const ProbeSerial::Read& read : reads) {
    if (read.count != 0) continue;
    ++zeroReads;
    if (Ms(closed, read.at) >= 2000) ++late;
  }
  EXPECT_GE(zeroReads, 2u);
  // About 3 s after the 2 s mark, at most twice a second, allows up to six late zero-length reads.
  EXPECT_LE(late, 6u) << "reads after 2 s: " << late;
  // The whole streak of errors must log its exception line only once.
  EXPECT_EQ(log.Count("handle_read Exception !operation_aborted"), 1) << log.Text();
  // The tick went on through the streak.
  const std::vector<Stamp> ticks = link.Ticks();
  size_t ticksAfter = 0;
  for (const Stamp& tick : ticks) ticksAfter += Ms(closed, tick) >= 2000 ? 1 : 0;
  EXPECT_GE(ticksAfter, 3u);
}

TEST(RSerialTest, StartOnAnOpenPortOrAMissingNodeReturnsZero) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ProbeSerial link;
  link.nextRead = 3;
  ASSERT_EQ(link.Begin(pty.slaveName(), 115200, 3), 1);
  // A second Begin on an open link returns 0, and the first settings stay in force.
  EXPECT_EQ(link.Begin(pty.slaveName(), 9600, 3), 0);
  // Unchanged: it still reads.
  ASSERT_TRUE(pty.Write({1, 2, 3}));
  EXPECT_TRUE(WaitUntil([&] { return link.Reads().size() == 1; }));

  ProbeSerial missing;
  StdoutCapture console;
  EXPECT_EQ(missing.Begin("/nonexistent/ttyS9", 115200, 17), 0);
  // Stdout is flushed so the captured text holds the error line.
  std::fflush(stdout);
  EXPECT_NE(console.Text().find("error : port_->open() failed...com_port_name=/nonexistent/ttyS9, e="),
            std::string::npos)
      << console.Text();
  EXPECT_FALSE(missing.IsOpen());
  // A link that never opened writes nothing and returns 0.
  EXPECT_EQ(missing.WriteSome(std::string("abc")), 0);
}

TEST(RSerialTest, ALongWriteToAPausingReaderArrivesWholeAndInOrder) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ProbeSerial link;
  ASSERT_EQ(link.Begin(pty.slaveName(), 115200, 17), 1);
  const std::vector<uint8_t> sent = Pattern(20480);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    // The reader drains only after a second, so the write has to carry on through that pause.
    std::this_thread::sleep_for(seconds(1));
    received = pty.Read(sent.size());
  });
  const int result = link.WriteSome(sent.data(), static_cast<int>(sent.size()));
  reader.join();
  EXPECT_EQ(result, 20480);
  EXPECT_TRUE(received == sent) << received.size() << " bytes came";
  // A zero-length write returns 0.
  EXPECT_EQ(link.WriteSome(sent.data(), 0), 0);
}

TEST(RSerialTest, StartSetsTheLineRaw8N1AtTheBaudRate) {
  for (int baud : {115200, 1500000}) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ProbeSerial link;
    ASSERT_EQ(link.Begin(pty.slaveName(), baud, 17), 1);
    std::string settings;
    // Reads the slave's settings as stty reports them.
    FILE* stty = popen(("stty -F " + pty.slaveName() + " -a").c_str(), "r");
    ASSERT_NE(stty, nullptr);
    char line[512];
    while (fgets(line, sizeof(line), stty) != nullptr) settings += line;
    pclose(stty);
    SCOPED_TRACE(settings);
    EXPECT_NE(settings.find("speed " + std::to_string(baud) + " baud"), std::string::npos);
    std::istringstream words(settings);
    std::set<std::string> flags;
    std::string word;
    while (words >> word) flags.insert(word);
    // Each required flag must appear as its own word. The set makes the count 0 or 1.
    for (const char* flag : {"cs8", "-parenb", "-cstopb", "-icanon", "-echo", "-opost", "-crtscts", "-isig"}) {
      EXPECT_EQ(flags.count(flag), 1u) << flag;
    }
  }
}

TEST(RSerialTest, StartAndStopOverAndOverWhileTheLineStreams) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  std::atomic<bool> streaming{true};
  std::thread writer([&] {
    const std::vector<uint8_t> frame = Pattern(17);
    while (streaming.load()) {
      // The write's result is ignored, and its 50 ms bound keeps the writer from stalling while no
      // link reads.
      pty.Write(frame, milliseconds(50));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  size_t reads = 0;
  int failed = -1;
  // The loop stops at the first cycle whose Begin fails and records that cycle.
  for (int cycle = 0; cycle < 200 && failed < 0; ++cycle) {
    auto link = std::make_unique<ProbeSerial>();
    link->tickResult = 10;
    // A 5 ms time-out and a 10 ms tick keep the timer busy while Stop runs.
    if (link->Begin(pty.slaveName(), 1500000, 17, 5) != 1) failed = cycle;
    // Every twentieth cycle waits for a read, so some cycles stop mid-stream. The wait's result is
    // ignored.
    if (cycle % 20 == 0) WaitUntil([&] { return !link->Reads().empty(); });
    link->Rearm();
    link->Stop();
    reads += link->Reads().size();
    // Start after Stop opens the line again.
    if (cycle % 50 == 0) {
      // A second Begin after Stop, at another baud rate, must open the line again.
      if (link->Begin(pty.slaveName(), 115200, 17, 5) != 1) failed = cycle;
      link->Stop();
    }
  }
  streaming = false;
  writer.join();
  EXPECT_EQ(failed, -1) << "a start failed";
  EXPECT_GT(reads, 0u);
}

}  // namespace
