// DeviceRunner against a raw peer on queue 17 (the test runs in its own IPC
// namespace), and the message codec and quoting helper it relies on.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "tests/main/kora/system/queue_peer.h"
#include "tests/main/kora/system/runner_result_lines.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

QueuePeer::Script Answer(Lines answers) {
  return [answers](const DeviceRunnerMessage&) { return answers; };
}

class DeviceRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ExecutorProcess::RemoveQueue();
  }
  void TearDown() override { ExecutorProcess::RemoveQueue(); }
};

TEST(DeviceRunnerMessageTest, EncodesTheBodyFieldByField) {
  DeviceRunnerMessage message;
  message.type = DeviceRunnerMessage::kRequestType;
  message.replyType = 1;
  message.wantOutput = 1;
  message.text = "ls x";
  DeviceRunnerQueueBuffer buffer;
  ASSERT_TRUE(EncodeDeviceRunnerMessage(message, &buffer));
  EXPECT_EQ(buffer.mtype, 2);
  const unsigned char expected[] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'l', 's', ' ', 'x', 0};
  EXPECT_EQ(std::memcmp(buffer.body, expected, sizeof(expected)), 0);

  DeviceRunnerMessage decoded;
  ASSERT_TRUE(DecodeDeviceRunnerMessage(buffer, DeviceRunnerMessage::kBodySize, &decoded));
  EXPECT_EQ(decoded.replyType, 1u);
  EXPECT_EQ(decoded.wantOutput, 1u);
  EXPECT_EQ(decoded.text, "ls x");
  EXPECT_TRUE(decoded.textTerminated);
}

TEST(DeviceRunnerMessageTest, RefusesTextsThatDoNotFit) {
  DeviceRunnerMessage message;
  DeviceRunnerQueueBuffer buffer;
  message.text.assign(DeviceRunnerMessage::kMaxText, 'a');
  EXPECT_TRUE(EncodeDeviceRunnerMessage(message, &buffer));
  message.text += 'a';
  EXPECT_FALSE(EncodeDeviceRunnerMessage(message, &buffer));
  message.text = std::string("a\0b", 3);
  EXPECT_FALSE(EncodeDeviceRunnerMessage(message, &buffer));
}

TEST(DeviceRunnerMessageTest, DecodesOnlyTheBytesThatArrived) {
  DeviceRunnerQueueBuffer buffer;
  std::memset(&buffer, 'z', sizeof(buffer));  // stale bytes of an earlier message
  buffer.body[4] = 1;
  buffer.body[5] = buffer.body[6] = buffer.body[7] = 0;
  DeviceRunnerMessage message;
  EXPECT_FALSE(DecodeDeviceRunnerMessage(buffer, 6, &message));
  EXPECT_EQ(message.wantOutput, 0u);
  EXPECT_EQ(message.text, "");

  std::memcpy(buffer.body + 16, "abc", 3);
  ASSERT_TRUE(DecodeDeviceRunnerMessage(buffer, 19, &message));
  EXPECT_EQ(message.text, "abc");
  EXPECT_FALSE(message.textTerminated);
  ASSERT_TRUE(DecodeDeviceRunnerMessage(buffer, 100000, &message));  // clamped to the body
  EXPECT_EQ(message.text.size(), DeviceRunnerMessage::kTextSize);
  EXPECT_FALSE(message.textTerminated);
}

TEST(ShellQuoteTest, QuotesEveryValueAsOneWord) {
  const struct {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"x", "'x'"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot); `x` \"y\"\n", "'$(reboot); `x` \"y\"\n'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.value), c.quoted) << c.value;
  EXPECT_EQ(ShellQuote(static_cast<const char*>(nullptr)), "''");
}

TEST_F(DeviceRunnerTest, PlainCommandKeepsTheAnsweredLines) {
  QueuePeer peer(Answer({"a", "b", "complete"}));
  DeviceRunner runner;
  ASSERT_EQ(runner.Run("ls %s", "x"), 0);
  EXPECT_EQ(ResultLines(runner), (Lines{"a", "b"}));
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, DeviceRunnerMessage::kRequestType);
  EXPECT_EQ(requests[0].replyType, 1u);
  EXPECT_EQ(requests[0].wantOutput, 1u);
  EXPECT_EQ(requests[0].text, "ls x");
}

// Once the shut-down has stopped the device, only its own thread runs
// commands: another thread's is refused without reaching the executor.
TEST_F(DeviceRunnerTest, AfterTheShutDownOnlyItsThreadRunsCommands) {
  QueuePeer peer(Answer({"complete"}));
  LogCapture log;
  DeviceRunner::OnlyForCurrentThread();
  int elsewhere = 0;
  std::thread other([&] {
    DeviceRunner runner;
    elsewhere = runner.Run("cmdsystemecho %s > trigger", "timer") + runner.Run("hostapd -B x");
  });
  other.join();
  DeviceRunner own;
  const int here = own.Run("umount %s", "card");
  DeviceRunner::ForAllThreads();
  EXPECT_EQ(elsewhere, -2);
  EXPECT_EQ(here, 0);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, "umount card");
  EXPECT_EQ(log.Count("command refused: the device was shut down (echo)"), 1) << log.Text();
}

// Whether the thread `tid` of this process waits in a futex (a lock).
bool WaitsOnALock(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall >> number) && number == SYS_futex;
}

// A thread whose request waits for its turn behind another thread's slow
// command (the Wi-Fi driver's insmod) when the shut-down ends: the request
// never reaches the executor, although it passed the first check before
// the end.
TEST_F(DeviceRunnerTest, ARequestWaitingForItsTurnWhenTheShutDownEndsIsRefused) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowTaken{false};
  QueuePeer peer([&](const DeviceRunnerMessage& request) {
    if (request.text.rfind("insmod ", 0) == 0) {
      slowTaken = true;
      released.wait();
    }
    return Lines{"complete"};
  });
  LogCapture log;
  int slow = -1;
  std::thread module([&] {
    DeviceRunner runner;
    slow = runner.Run("insmod %s", "wifi.ko");
  });
  ASSERT_TRUE(WaitUntil([&] { return slowTaken.load(); }));
  std::atomic<pid_t> waitingTid{0};
  int waiting = 0;
  std::thread motor([&] {
    waitingTid = static_cast<pid_t>(syscall(SYS_gettid));
    DeviceRunner runner;
    waiting = runner.Run("cmdsystemecho %s > trigger", "none");
  });
  const bool queued = WaitUntil([&] { return waitingTid != 0 && WaitsOnALock(waitingTid); });
  DeviceRunner::OnlyForCurrentThread();
  release.set_value();
  module.join();
  motor.join();
  DeviceRunner::ForAllThreads();
  ASSERT_TRUE(queued) << "the motor's request never waited for its turn";
  EXPECT_EQ(slow, 0);
  EXPECT_EQ(waiting, -1);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].text, "insmod wifi.ko");
  EXPECT_EQ(log.Count("command refused: the device was shut down (echo)"), 1) << log.Text();
}

TEST_F(DeviceRunnerTest, CmdSystemPrefixAsksForNoOutput) {
  QueuePeer peer(Answer({"complete"}));
  DeviceRunner runner;
  ASSERT_EQ(runner.Run("cmdsystemrm %s", "x"), 0);
  EXPECT_EQ(runner.GetResultLineCount(), 0);
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].wantOutput, 0u);
  EXPECT_EQ(requests[0].text, "rm x");
}

TEST_F(DeviceRunnerTest, PrefixCountsOnlyAtTheStart) {
  QueuePeer peer(Answer({"complete"}));
  DeviceRunner runner;
  ASSERT_EQ(runner.Run("echo cmdsystem%s", "x"), 0);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].wantOutput, 1u);
  EXPECT_EQ(peer.Requests()[0].text, "echo cmdsystemx");
}

TEST_F(DeviceRunnerTest, KeepsTheFirst150LinesAndOnlyAnExactCompleteEnds) {
  Lines answers;
  for (int i = 0; i < 200; ++i) answers.push_back("line " + std::to_string(i));
  answers.push_back("completed");
  answers.push_back("complete ");
  answers.push_back("complete");
  DeviceRunner runner;
  {
    QueuePeer peer(Answer(answers));
    ASSERT_EQ(runner.Run("x"), 0);
  }
  ASSERT_EQ(runner.GetResultLineCount(), 150);
  DeviceString line;
  ASSERT_TRUE(runner.GetResultLine(0, line));
  EXPECT_EQ(line, "line 0");
  ASSERT_TRUE(runner.GetResultLine(149, line));
  EXPECT_EQ(line, "line 149");
  // The answers after the 150th line were read off the queue.
  EXPECT_EQ(QueuePeer::QueuedMessages(), 0);

  QueuePeer peer(Answer({"completed", "complete"}));
  ASSERT_EQ(runner.Run("y"), 0);
  EXPECT_EQ(ResultLines(runner), (Lines{"completed"}));
}

TEST_F(DeviceRunnerTest, GetResultLineOutsideTheLinesLeavesTheOutputAlone) {
  QueuePeer peer(Answer({"only", "complete"}));
  DeviceRunner runner;
  ASSERT_EQ(runner.Run("x"), 0);
  DeviceString out("kept");
  EXPECT_FALSE(runner.GetResultLine(1, out));
  EXPECT_FALSE(runner.GetResultLine(-1, out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(runner.GetResultLine(0, out));
  EXPECT_EQ(out, "only");
}

TEST_F(DeviceRunnerTest, NullFormatAndOverlongCommandSendNothing) {
  QueuePeer silent(Answer({}));  // takes what is sent, never answers
  DeviceRunner runner;
  runner.SetTimeout(milliseconds(50));
  EXPECT_EQ(runner.Run(nullptr), -1);
  const std::string longText(1100, 'a');
  EXPECT_EQ(runner.Run("echo %s", longText.c_str()), -1);
  EXPECT_EQ(runner.RunCommand(longText.c_str()), -1);
  EXPECT_TRUE(silent.Requests().empty());
  // 1023 characters still go.
  EXPECT_EQ(runner.RunCommand(std::string(1023, 'b').c_str()), -1);
  ASSERT_EQ(silent.Requests().size(), 1u);
  EXPECT_EQ(silent.Requests()[0].text, std::string(1023, 'b'));
}

TEST_F(DeviceRunnerTest, WithoutAPeerRunGivesUpAtItsTimeOut) {
  LogCapture log;
  FakeClock clock;
  DeviceRunner runner;
  runner.SetClock(clock);
  runner.SetTimeout(milliseconds(200));
  const auto start = clock.SteadyNow();
  EXPECT_EQ(runner.Run("openssl enc -k %s", "secret-key"), -1);
  const auto took = clock.SteadyNow() - start;
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(250));
  EXPECT_TRUE(log.Contains("no answer to openssl"));
  EXPECT_FALSE(log.Contains("secret-key"));
}

// A driven clock that stands still while a request lies on the queue: the
// peer taking it is a real thread, and instant sleeps would otherwise pass
// the 5 s pick-up window before it ran.
class ClockAfterPickUp : public FakeClock {
 public:
  void SleepFor(std::chrono::nanoseconds duration) const override {
    WaitUntil([] { return QueuePeer::QueuedMessages() <= 0; });
    FakeClock::SleepFor(duration);
  }
};

TEST_F(DeviceRunnerTest, DrivenClockMeasuresTheTimeOut) {
  QueuePeer silent(Answer({}));  // takes the request, never answers
  ClockAfterPickUp clock;
  DeviceRunner runner;
  runner.SetClock(clock);
  const auto before = clock.SteadyNow();
  EXPECT_EQ(runner.Run("true"), -1);
  EXPECT_GE(clock.SteadyNow() - before, DeviceRunner::kDefaultTimeout);
}

TEST_F(DeviceRunnerTest, CreatesAMissingQueueForItsOwnerOnly) {
  ASSERT_LT(msgget(DeviceRunnerMessage::kQueueKey, 0), 0);
  LogCapture log;
  DeviceRunner runner;
  ASSERT_GE(runner.GetQueueId(), 0);
  msqid_ds info;
  ASSERT_EQ(msgctl(runner.GetQueueId(), IPC_STAT, &info), 0);
  EXPECT_EQ(info.msg_perm.mode & 0777, 0600);
  EXPECT_TRUE(log.Contains("KORA IPC Message created queue id : [" + std::to_string(runner.GetQueueId()) + "]"));
}

TEST_F(DeviceRunnerTest, FullQueueWithoutExecutorDoesNotHang) {
  // No executor: requests pile up until the queue is full; later sends give
  // up at their time-out instead of blocking the caller for good.
  FakeClock clock;
  for (int i = 0; i < 30; ++i) {
    DeviceRunner runner;
    runner.SetClock(clock);
    runner.SetTimeout(milliseconds(20));
    const auto start = clock.SteadyNow();
    EXPECT_EQ(runner.Run("cmdsystemecho %d", i), -1);
    EXPECT_LT(clock.SteadyNow() - start, milliseconds(100)) << i;
  }
}

TEST_F(DeviceRunnerTest, SyscallSendsTheCommandAsItStands) {
  QueuePeer peer(Answer({"complete"}));
  EXPECT_EQ(DeviceRunner_Syscall("echo 100%s %n %d"), 0);
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0].text, "echo 100%s %n %d");
  EXPECT_EQ(DeviceRunner_Syscall("cmdsystemrm 50%s"), 0);
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(peer.Requests()[1].text, "rm 50%s");
  EXPECT_EQ(peer.Requests()[1].wantOutput, 0u);
}

TEST_F(DeviceRunnerTest, SysCheckAndCopyStringLookForTheNeedle) {
  QueuePeer peer(Answer({"wlan0: no", "inet addr:10.0.0.7  Bcast", "complete"}));
  FakeClock clock;
  EXPECT_EQ(DeviceRunner_SysCheckString("ifconfig %s", "addr:", clock), 1);
  EXPECT_EQ(DeviceRunner_SysCheckString("ifconfig", "nothing", clock), 0);

  char buffer[64] = "inet addr";
  EXPECT_EQ(DeviceRunner_SysCopyString("ifconfig", buffer, sizeof(buffer), clock), 1);
  EXPECT_STREQ(buffer, "inet addr:10.0.0.7  Bcast");
  // The matching line does not fit: nothing copied.
  char small[10] = "addr";
  EXPECT_EQ(DeviceRunner_SysCopyString("ifconfig", small, sizeof(small), clock), 0);
  EXPECT_STREQ(small, "addr");
}

TEST_F(DeviceRunnerTest, SysCheckStringWaitsFiveSecondsForLinesThatNeverCome) {
  QueuePeer peer(Answer({"complete"}));
  FakeClock clock;
  const auto before = clock.SteadyNow();
  EXPECT_EQ(DeviceRunner_SysCheckString("true", "x", clock), 0);
  EXPECT_EQ(clock.SteadyNow() - before, milliseconds(5000));
}

TEST_F(DeviceRunnerTest, AnswersOfAGivenUpCommandDoNotLeakIntoTheNext) {
  QueuePeer peer([](const DeviceRunnerMessage& request) { return Lines{"for " + request.text, "complete"}; },
                 milliseconds(300));
  DeviceRunner runner;
  runner.SetTimeout(milliseconds(100));
  EXPECT_EQ(runner.Run("first"), -1);
  runner.SetTimeout(milliseconds(3000));
  ASSERT_EQ(runner.Run("second"), 0);
  EXPECT_EQ(ResultLines(runner), (Lines{"for second"}));
}

// A command outlives a time-out of seconds: the executor counts as absent,
// so the commands after it only probe, and the slow command's late answer
// is never taken for theirs (forgetting it after a 500 ms probe did that).
TEST_F(DeviceRunnerTest, ALateAnswerIsNeverTakenForALaterCommands) {
  QueuePeer peer([](const DeviceRunnerMessage& request) {
    if (request.text == "slow") std::this_thread::sleep_for(std::chrono::seconds(6));
    return Lines{"for " + request.text, "complete"};
  });
  DeviceRunner runner;
  runner.SetTimeout(std::chrono::seconds(5));
  EXPECT_EQ(runner.Run("slow"), -1);
  // Still owed: this one fails (or, on a late start, is served in turn).
  if (runner.Run("second") == 0) {
    EXPECT_EQ(ResultLines(runner), (Lines{"for second"}));
  }
  // Once the owed answers came, commands are served again, each with its own.
  runner.SetTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(WaitUntil([&] { return runner.Run("third") == 0; }, WaitBound()));
  EXPECT_EQ(ResultLines(runner), (Lines{"for third"}));
}

TEST_F(DeviceRunnerTest, OwedAnswersThatNeverComeAreForgotten) {
  QueuePeer silent(Answer({}));  // takes each request, never answers
  LogCapture log;
  DeviceRunner runner;
  runner.SetTimeout(milliseconds(50));
  EXPECT_EQ(runner.Run("first"), -1);
  // Still no answer: the next exchange gives up without sending ...
  EXPECT_EQ(runner.Run("second"), -1);
  EXPECT_EQ(silent.Requests().size(), 1u);
  EXPECT_TRUE(log.Contains("still unanswered; forgotten"));
  // ... and the one after goes out again.
  EXPECT_EQ(runner.Run("third"), -1);
  ASSERT_TRUE(WaitUntil([&] { return silent.Requests().size() == 2; }));
  EXPECT_EQ(silent.Requests()[1].text, "third");
}

// No executor reads the queue: the first command gives up once nobody took
// it (taken back, it never runs later), and the ones after fail at once,
// until an executor answers.
TEST_F(DeviceRunnerTest, AbsentExecutorFailsCommandsAtOnceUntilOneAnswers) {
  LogCapture log;
  FakeClock clock;
  DeviceRunner runner;
  runner.SetClock(clock);
  runner.SetTimeout(std::chrono::seconds(600));  // a card check's
  auto before = clock.SteadyNow();
  EXPECT_EQ(runner.Run("riduze"), -1);
  EXPECT_EQ(clock.SteadyNow() - before, std::chrono::seconds(5));
  EXPECT_EQ(QueuePeer::QueuedMessages(), 0) << "taken back";
  EXPECT_TRUE(log.Contains("no command executor takes the queue"));
  for (const char* command : {"dodaruz", "mount"}) {
    before = clock.SteadyNow();
    EXPECT_EQ(runner.Run("%s", command), -1);
    EXPECT_EQ(clock.SteadyNow() - before, milliseconds(500)) << command;
  }
  EXPECT_EQ(QueuePeer::QueuedMessages(), 0);

  // The executor comes (on the real clock: it takes requests in real time).
  QueuePeer peer(Answer({"ok", "complete"}));
  runner.SetClock(Clock::System());
  ASSERT_EQ(runner.Run("ls"), 0);
  EXPECT_EQ(ResultLines(runner), (Lines{"ok"}));
  EXPECT_TRUE(log.Contains("command executor answers again"));
  ASSERT_EQ(peer.Requests().size(), 1u) << "the commands given up never ran";
}

TEST_F(DeviceRunnerTest, MalformedAnswersAreDropped) {
  QueuePeer peer(Answer({}));
  DeviceRunner runner;
  const unsigned char shortBody[3] = {1, 2, 3};
  ASSERT_TRUE(QueuePeer::SendRaw(shortBody, sizeof(shortBody)));
  unsigned char unterminated[DeviceRunnerMessage::kBodySize];
  std::memset(unterminated, 'u', sizeof(unterminated));
  ASSERT_TRUE(QueuePeer::SendRaw(unterminated, sizeof(unterminated)));
  unsigned char complete[DeviceRunnerMessage::kBodySize] = {};
  std::memcpy(complete + DeviceRunnerMessage::kTextOffset, "complete", 9);
  ASSERT_TRUE(QueuePeer::SendRaw(complete, sizeof(complete)));
  ASSERT_EQ(runner.Run("x"), 0);
  const Lines lines = ResultLines(runner);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(DeviceRunnerMessage::kTextSize, 'u'));
}

}  // namespace
