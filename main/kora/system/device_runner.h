// DeviceRunner: runs one shell command through the command executor and
// collects its output. The command goes as a type-2 message on the System V
// queue with key 17; the executor answers with type-1 messages, one per
// output line, and then "complete".
//
// A format that starts with "cmdsystem" is sent without those nine
// characters and with want-output 0 (the executor answers "complete" at
// once and sends no lines); the runner still waits for "complete".
//
// Every exchange is bounded: Run gives up after the time-out (30 s unless
// SetTimeout says otherwise) and returns -1 with the lines received so far.
// One process-wide lock covers each whole exchange and the executor answers
// in order, so concurrent runners never take each other's answers; the
// answers of a command given up are skipped by the next exchange.
//
// An absent executor is recognised: a request that nobody takes off the
// queue within 5 s (it is taken back, so it never runs later), or one that
// stays unanswered through a time-out of 5 s or more. From then on each
// request waits at most 500 ms to be taken (or for answers still owed), so
// commands fail at once instead of holding their callers for their whole
// time-outs, until the executor answers again.
//
// Once the shut-down has stopped the device, only its thread runs commands
// (OnlyForCurrentThread): a thread that was only told to stop and is still
// in a pass gets -1 for each command, also one whose request was waiting
// for its turn behind another thread's command when the switch came. No
// other thread's request reaches the executor once the switch returns.
#ifndef MAIN_KORA_DEVICE_RUNNER_H_
#define MAIN_KORA_DEVICE_RUNNER_H_

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_object.h"
#include "main/kora/system/device_runner_message.h"
#include "main/kora/system/device_runner_replies.h"
#include "main/kora/base/device_string.h"

class DeviceRunner : public DeviceObject {
 public:
  static constexpr int kMaxLines = DeviceRunnerReplies::kMaxLines;
  // The formatted command, terminator included; longer ones are refused.
  static constexpr size_t kCommandSize = 1024;
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  DeviceRunner();
  // As the default constructor, then, for a non-null format, runs the
  // command at once exactly as Run.
  explicit DeviceRunner(const char* format, ...) __attribute__((format(printf, 2, 3)));
  ~DeviceRunner() override;

  DeviceRunner(const DeviceRunner&) = delete;
  DeviceRunner& operator=(const DeviceRunner&) = delete;

  // Opens queue 17, creating it (mode 0600) when missing. Returns 0; a
  // failure leaves the queue id at -1 and every Run fails at once.
  int OnCreate() override;

  // Formats and runs a command. 0 once the executor answered "complete";
  // -1 for a null format, a formatted text over 1023 characters, no queue,
  // a failed send or the time-out.
  int Run(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Runs `command` as it stands, without formatting (a "%" in it is plain
  // text); the "cmdsystem" prefix counts as in Run.
  int RunCommand(const char* command);

  int GetResultLineCount() const;
  // Copies line `index` (0-based) into `out`; false, out unchanged, when
  // index is outside 0..count-1.
  bool GetResultLine(int index, DeviceString& out) const;

  // Bound of each later Run (long commands: checks, formats, firmware).
  void SetTimeout(std::chrono::milliseconds timeout) { mTimeout = timeout; }
  std::chrono::milliseconds GetTimeout() const { return mTimeout; }
  // The clock that paces the polling and measures the time-out.
  void SetClock(const Clock& clock) { mClock = &clock; }

  // The shut-down, once it has stopped the device: from then on only the
  // calling thread runs commands; every other thread's command is refused
  // (-1, the first one logged), so nothing the shut-down stopped runs one
  // after it. For the life of the process.
  static void OnlyForCurrentThread();
  // Tests: every thread runs commands again.
  static void ForAllThreads();

  int GetQueueId() const { return mQueueId; }
  uint32_t GetWantOutput() const { return mWantOutput; }

 private:
  enum class Receive { kMessage, kTimedOut, kFailed };

  int RunFormatted(const char* format, va_list args);
  // Sends `text` (the prefix already judged) and collects the answers.
  int Exchange(const char* text, bool wantOutput);
  // Skips the answers still owed to exchanges given up earlier, waiting at
  // most `bound`; answers still missing a whole time-out after their
  // exchange gave up are forgotten. False when some did not come.
  bool DropStaleAnswers(std::chrono::milliseconds bound);
  // Takes the request back off the queue when no executor took it; true
  // when it was still there.
  bool TakeBack(const DeviceRunnerQueueBuffer& request);
  bool Send(const DeviceRunnerQueueBuffer& request, const char* text, Clock::SteadyTime deadline);
  Receive ReceiveOne(DeviceRunnerQueueBuffer* buffer, size_t* received, Clock::SteadyTime deadline);

  uint32_t mReplyType = DeviceRunnerMessage::kReplyType;
  uint32_t mWantOutput = 1;
  int mQueueId = -1;
  DeviceRunnerReplies mReplies;
  std::chrono::milliseconds mTimeout = kDefaultTimeout;
  const Clock* mClock = &Clock::System();
};

// Runs `command` as it stands through a fresh runner, then waits 100 ms.
// Returns 0. `clock` paces the fixed waits.
int DeviceRunner_Syscall(const char* command, const Clock& clock = Clock::System());
// Runs `command`, waits 100 ms, then up to 49 more times 100 ms while no
// line has arrived. 1 when a line contains `needle`, else 0.
int DeviceRunner_SysCheckString(const char* command, const char* needle, const Clock& clock = Clock::System());
// As SysCheckString with the buffer's text as the needle: the first line
// that contains it is copied into `buffer` when it is shorter than size - 1
// (1 returned); otherwise 0 and the buffer unchanged.
int DeviceRunner_SysCopyString(const char* command, char* buffer, int size, const Clock& clock = Clock::System());

#endif  // MAIN_KORA_DEVICE_RUNNER_H_
