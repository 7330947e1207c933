// The SNTP client against real servers in the test's own network
// namespace: chronyd (which never touches a clock here, -x) and a scripted
// server of our own (ntp_peer.py) that answers with good and broken
// replies. The clock is set through the simulated executor's date, which
// records the board's clock offset; the host's clock never moves. The time
// the client asked for is judged against the host's clock when the server
// answered (its log): the offset recorded later also holds however long the
// command took on its way to the executor.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/kora/net/ntp_client.h"
#include "platform/host_effects.h"
#include "tests/support/board_process.h"
#include "tests/support/executor_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

char kServer[] = "127.0.0.1";

// A steady clock that moves `step` forward each time it is read: the
// exchange's budget runs out after a known number of requests.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(std::chrono::seconds step) : mStep(step) {}
  SteadyTime SteadyNow() const override { return SteadyTime(mStep * mReads.fetch_add(1)); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::nanoseconds) const override {}

 private:
  std::chrono::seconds mStep;
  mutable std::atomic<long long> mReads{1};
};

class NtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }

  // Starts the scripted server on 127.0.0.1:123.
  void StartPeer(const std::string& script) {
    peer = std::make_unique<BoardProcess>(root, false);
    std::filesystem::remove(PeerLog());
    ASSERT_TRUE(peer->Start({TestPaths::Source("tests/main/kora/net/ntp_peer.py"), "--script", script, "--log",
                             PeerLog()}));
    ASSERT_TRUE(peer->WaitForOutput("listening")) << peer->Output();
  }
  std::string PeerLog() const { return root.Path("/tmp/ntp-peer.log"); }
  int Requests() const {
    const std::string log = root.ReadFile("/tmp/ntp-peer.log");
    int lines = 0;
    for (char c : log) lines += c == '\n';
    return lines;
  }
  // The host's clock when the server sent its last answer.
  std::optional<double> LastAnswerAt() const {
    const std::string log = root.ReadFile("/tmp/ntp-peer.log");
    const size_t at = log.rfind(" at ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(log.substr(at + 4));
  }
  // The UTC time the client last asked date to set (seconds since the epoch).
  std::optional<double> AskedTime() const {
    const std::string log = root.ReadFile("/.board/executor.log");
    const size_t at = log.rfind("date -u ");
    std::tm utc{};
    if (at == std::string::npos || std::sscanf(log.c_str() + at, "date -u %d.%d.%d-%d:%d:%d", &utc.tm_year,
                                               &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min,
                                               &utc.tm_sec) != 6) {
      return std::nullopt;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<double>(timegm(&utc));
  }
  std::optional<long long> Offset() const {
    if (!root.Exists(HostEffects::kClockOffsetPath)) return std::nullopt;
    return std::stoll(root.ReadFile(HostEffects::kClockOffsetPath));
  }

  TestRoot root;
  ExecutorProcess executor{root};
  std::unique_ptr<BoardProcess> peer;
};

TEST_F(NtpClientTest, ScriptedServers) {
  struct Case {
    const char* script;
    int result;
    std::optional<long long> offset;  // the clock set, or left alone
    int requests;                     // the requests the server saw
    const char* line;                 // a line logged
  };
  const Case cases[] = {
      {"good:100", 1, 100, 1, "accept: 1 Correction: "},
      {"good:-3600", 1, -3600, 1, "accept: 1 Correction: "},
      {"26*stratum15", 0, std::nullopt, 26, "Invalid stratum received, packet rejected"},
      {"26*mode3", 0, std::nullopt, 26, "Invalid NTP server mode, packet rejected"},
      {"26*version5", 0, std::nullopt, 26, "Received NTP version 5, need 4 or lower"},
      {"26*cookie", 0, std::nullopt, 26, "Invalid cookie received, packet rejected"},
      {"26*transmit0", 0, std::nullopt, 26, "Server clock invalid, packet rejected"},
      {"26*short", 0, std::nullopt, 26, "Invalid NTP packet size, packet rejected"},
      {"25*stratum15,good:42", 1, 42, 26, "accept: 1 Correction: "},
      {"mode3,cookie,good:7", 1, 7, 3, "accept: 1 Correction: "},
      {"good:0:0:3", 0, std::nullopt, 1, "Ignoring NTP server with alarm flag set"},
      {"good:10:0.25,good:20:0.25", 0, std::nullopt, 2, "Inconsistent times received from NTP server"},
      // Imprecise but agreeing samples: the best of 25 is taken.
      {"25*good:30:0.25", 1, 30, 25, "accept: 25 Correction: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(root.Path(HostEffects::kClockOffsetPath));
    // A server that gave a good answer goes on answering so: the client asks
    // again only while its samples are imprecise, which a round trip over
    // 0.1 s (a loaded machine) makes them. The counts in the table are a
    // quiet machine's; each request beyond them must be one more accepted
    // sample.
    std::string script = c.script;
    if (c.offset.has_value()) script += ",24*good:" + std::to_string(*c.offset);
    StartPeer(script);
    LogCapture log;
    EXPECT_EQ(RunNTPClient(kServer), c.result);
    const int extra = Requests() - c.requests;
    if (c.offset.has_value() && extra > 0) {
      int accepted = 0;
      ASSERT_EQ(std::sscanf(c.line, "accept: %d", &accepted), 1);
      EXPECT_TRUE(log.Contains("accept: " + std::to_string(accepted + extra) + " Correction: ")) << log.Text();
    } else {
      EXPECT_TRUE(log.Contains(c.line)) << log.Text();
      EXPECT_EQ(Requests(), c.requests);
    }
    if (c.result == 0) {
      EXPECT_TRUE(log.Contains("Unable to get a reasonable time estimate"));
    }
    if (c.offset.has_value()) {
      ASSERT_TRUE(Offset().has_value());
      ASSERT_TRUE(AskedTime().has_value());
      ASSERT_TRUE(LastAnswerAt().has_value());
      // Whole seconds, the nearest: within a second of the server's clock.
      EXPECT_NEAR(*AskedTime() - *LastAnswerAt(), static_cast<double>(*c.offset), 1.0);
    } else {
      EXPECT_FALSE(Offset().has_value());
    }
    peer.reset();
  }
}

TEST_F(NtpClientTest, ASilentServerEndsTheAttemptWhenItsBudgetIsSpent) {
  StartPeer("silent");
  LogCapture log;
  // Each reading of the steady clock moves it 3 s: the 15 s are over
  // after six requests.
  const SteppingClock clock(std::chrono::seconds(3));
  EXPECT_EQ(RunNTPClient(kServer, clock), 0);
  EXPECT_TRUE(log.Contains("Not enough valid responses received in time"));
  EXPECT_LE(Requests(), 6);
  EXPECT_FALSE(Offset().has_value());
}

TEST_F(NtpClientTest, ARefusedClockSetIsNoSuccess) {
  // Good answers to every request, however slow the round trip.
  StartPeer("25*good:50");
  // A folder where the board records its clock: the simulated date fails.
  std::filesystem::create_directories(root.Path(HostEffects::kClockOffsetPath));
  LogCapture log;
  EXPECT_EQ(RunNTPClient(kServer), 0);
  EXPECT_TRUE(log.Contains("Could not set time of day"));
  std::filesystem::remove(root.Path(HostEffects::kClockOffsetPath));
  // The next attempt sets it.
  StartPeer("25*good:50");
  EXPECT_EQ(RunNTPClient(kServer), 1);
  ASSERT_TRUE(Offset().has_value());
  EXPECT_NEAR(static_cast<double>(*Offset()), 50.0, 1.0);
}

TEST_F(NtpClientTest, AnUnknownHostIsNoSuccess) {
  LogCapture log;
  char host[] = "no-such-host.invalid";
  EXPECT_EQ(RunNTPClient(host), 0);
  EXPECT_TRUE(log.Contains("no-such-host.invalid: ")) << log.Text();
}

TEST_F(NtpClientTest, Chronyd) {
  const std::string conf = root.Path("/tmp/chrony.conf");
  root.WriteFile("/tmp/chrony.conf", "bindaddress 127.0.0.1\nlocal stratum 8\nallow 127.0.0.1\ncmdport 0\npidfile " +
                                         root.Path("/tmp/chronyd.pid") + "\n");
  BoardProcess chronyd(root, false);
  ASSERT_TRUE(chronyd.Start({"/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f", conf}));
  ASSERT_TRUE(chronyd.WaitForOutput("Disabled control of system clock")) << chronyd.Output();
  LogCapture log;
  // chronyd answers as soon as its socket is bound, which it does after
  // that line (over a second later on a loaded machine); until then each
  // attempt fails at once and the next one is made, as the network
  // manager does.
  EXPECT_TRUE(WaitUntil([] { return RunNTPClient(kServer) == 1; }, WaitBound(), std::chrono::milliseconds(100)))
      << log.Text();
  ASSERT_TRUE(Offset().has_value());
  EXPECT_NEAR(static_cast<double>(*Offset()), 0.0, 1.0);
}

TEST(CreateTimevalTest, SplitsTheOffsetTowardMinusInfinity) {
  struct Case {
    double offset;
    long seconds;
    long micros;
  };
  for (const Case& c : {Case{-0.25, -1, 750000}, Case{0.0, 0, 0}, Case{100.5, 100, 500000},
                        Case{-3600.000001, -3601, 999999}, Case{2.9999996, 3, 0}}) {
    SCOPED_TRACE(c.offset);
    timeval out{};
    timeval delta{};
    const timeval before = [] {
      timeval now{};
      gettimeofday(&now, nullptr);
      return now;
    }();
    create_timeval(c.offset, &out, &delta);
    EXPECT_EQ(delta.tv_sec, c.seconds);
    EXPECT_EQ(delta.tv_usec, c.micros);
    EXPECT_GE(out.tv_usec, 0);
    EXPECT_LT(out.tv_usec, 1000000);
    const double set = static_cast<double>(out.tv_sec) + out.tv_usec / 1e6;
    const double expected = static_cast<double>(before.tv_sec) + before.tv_usec / 1e6 + c.offset;
    EXPECT_NEAR(set, expected, 1.0);
  }
}

}  // namespace
