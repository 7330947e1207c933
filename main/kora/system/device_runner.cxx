#include "main/kora/system/device_runner.h"

#include <sys/ipc.h>
#include <pthread.h>
#include <sys/msg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"

namespace {

constexpr char kSourceName[] = "device_runner.cxx";
constexpr char kCmdSystem[] = "cmdsystem";
constexpr size_t kCmdSystemLength = sizeof(kCmdSystem) - 1;
// Pause between polls of the queue while an answer is awaited.
constexpr std::chrono::milliseconds kPollInterval{2};
constexpr std::chrono::milliseconds kFixedWait{100};
constexpr int kMoreWaits = 49;

// How long a request may wait on the queue for the executor to take it.
// The executor takes each request when it is idle, and it is idle when an
// exchange begins (the answers owed to earlier ones came first): a request
// left lying means that no executor reads the queue.
constexpr std::chrono::milliseconds kPickUpWait{5000};
// While the executor is known absent, how long a request waits to be taken
// before it fails.
constexpr std::chrono::milliseconds kProbeWait{500};

// What all runners of the process share: the lock that makes each exchange
// whole, the number of "complete" answers still owed to exchanges that
// were given up on the queue `staleQueueId` (a queue removed and created
// again has a new id, and owes nothing) and when they may be forgotten,
// and the queue on which the executor is absent (-1: none).
struct ExchangeState {
  std::mutex mutex;
  int staleQueueId = -1;
  int staleAnswers = 0;
  Clock::SteadyTime staleForgetAt{};
  int absentQueueId = -1;
};

ExchangeState& Exchanges() {
  static ExchangeState* state = new ExchangeState();  // never destroyed: threads may run at exit
  return *state;
}

void LogError(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogError(const char* function, int line, const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "%s:%s:%d: error: %s%s\n",
                     kSourceName, function, line, message, "");
}

// Only the program name of a command goes to the log: its arguments may
// hold keys and passwords.
std::string FirstWord(const char* command) {
  const size_t skip = std::strspn(command, " \t\n");
  const size_t length = std::strcspn(command + skip, " \t\n;|&<>");
  return std::string(command + skip, length < 64 ? length : 64);
}

bool StartsWithCmdSystem(const char* text) { return std::strncmp(text, kCmdSystem, kCmdSystemLength) == 0; }

// The thread that alone runs commands once the shut-down has stopped the
// device (written before gOneThreadOnly is set, read after it is seen).
pthread_t gOnlyThread;
std::atomic<bool> gOneThreadOnly{false};
std::atomic<bool> gRefusalLogged{false};

// Held from a request's refusal check through its send, and by the switch
// to one thread: a request that passed the check before the switch is on
// the queue when the switch returns, and none is sent after it. (A thread
// that waited on the exchange lock through another thread's slow command
// would otherwise send its request after the shut-down's end.)
std::mutex& SendGate() {
  static std::mutex* gate = new std::mutex();  // never destroyed: threads may run at exit
  return *gate;
}

// Whether the calling thread's command is refused.
bool RefusedAfterShutdown(const char* text) {
  if (!gOneThreadOnly.load(std::memory_order_acquire) || pthread_equal(gOnlyThread, pthread_self()) != 0) return false;
  if (!gRefusalLogged.exchange(true)) {
    LogError("Run", __LINE__, "command refused: the device was shut down (%s)", FirstWord(text).c_str());
  }
  return true;
}

}  // namespace

void DeviceRunner::OnlyForCurrentThread() {
  std::lock_guard<std::mutex> gate(SendGate());
  gOnlyThread = pthread_self();
  gOneThreadOnly.store(true, std::memory_order_release);
}

void DeviceRunner::ForAllThreads() {
  gOneThreadOnly.store(false, std::memory_order_release);
  gRefusalLogged.store(false);
}

constexpr std::chrono::milliseconds DeviceRunner::kDefaultTimeout;

DeviceRunner::DeviceRunner() {
  SetClassname("device_runner.cxx");
  OnCreate();
}

DeviceRunner::DeviceRunner(const char* format, ...) {
  SetClassname("device_runner.cxx");
  OnCreate();
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  RunFormatted(format, args);
  va_end(args);
}

DeviceRunner::~DeviceRunner() = default;

int DeviceRunner::OnCreate() {
  mQueueId = msgget(DeviceRunnerMessage::kQueueKey, 0);
  if (mQueueId < 0) {
    mQueueId = msgget(DeviceRunnerMessage::kQueueKey, IPC_CREAT | 0600);
    if (mQueueId >= 0) {
      DeviceDebug::Print(DeviceDebug::White, "KORA IPC Message created queue id : [%d]\n%s\n", mQueueId, "");
    } else {
      std::perror("msg que error :");
    }
  }
  return 0;
}

int DeviceRunner::Run(const char* format, ...) {
  if (format == nullptr) {
    mReplies.Clear();
    return -1;
  }
  va_list args;
  va_start(args, format);
  const int result = RunFormatted(format, args);
  va_end(args);
  return result;
}

int DeviceRunner::RunFormatted(const char* format, va_list args) {
  char text[kCommandSize] = {};
  const int length = std::vsnprintf(text, sizeof(text), format, args);
  mReplies.Clear();
  if (length < 0 || static_cast<size_t>(length) >= sizeof(text)) {
    LogError("Run", __LINE__, "command refused: longer than %zu characters (%s)", sizeof(text) - 1,
             FirstWord(text).c_str());
    return -1;
  }
  // The prefix is judged on the format; the formatted text starts with the
  // same nine characters then.
  if (StartsWithCmdSystem(format)) return Exchange(text + kCmdSystemLength, false);
  return Exchange(text, true);
}

int DeviceRunner::RunCommand(const char* command) {
  mReplies.Clear();
  if (command == nullptr) return -1;
  if (std::strlen(command) >= kCommandSize) {
    LogError("Run", __LINE__, "command refused: longer than %zu characters (%s)", kCommandSize - 1,
             FirstWord(command).c_str());
    return -1;
  }
  if (StartsWithCmdSystem(command)) return Exchange(command + kCmdSystemLength, false);
  return Exchange(command, true);
}

int DeviceRunner::Exchange(const char* text, bool wantOutput) {
  mWantOutput = wantOutput ? 1 : 0;
  // Checked again by Send, under the gate, once this exchange's turn comes.
  if (RefusedAfterShutdown(text)) return -1;
  if (mQueueId < 0) {
    LogError("Run", __LINE__, "no command queue for %s", FirstWord(text).c_str());
    return -1;
  }
  DeviceRunnerMessage message;
  message.type = DeviceRunnerMessage::kRequestType;
  message.replyType = mReplyType;
  message.wantOutput = mWantOutput;
  message.text = text;
  DeviceRunnerQueueBuffer request;
  if (!EncodeDeviceRunnerMessage(message, &request)) return -1;

  ExchangeState& state = Exchanges();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Without an executor every request only probes for it, briefly.
  const bool absent = state.absentQueueId == mQueueId;
  const std::chrono::milliseconds pickUp = std::min(mTimeout, absent ? kProbeWait : kPickUpWait);
  if (!DropStaleAnswers(absent ? pickUp : mTimeout)) return -1;
  if (!Send(request, text, mClock->SteadyNow() + mTimeout)) return -1;

  const Clock::SteadyTime start = mClock->SteadyNow();
  const Clock::SteadyTime deadline = start + mTimeout;
  bool taken = false;
  DeviceRunnerQueueBuffer buffer;
  while (true) {
    size_t received = 0;
    switch (ReceiveOne(&buffer, &received, taken ? deadline : start + pickUp)) {
      case Receive::kMessage:
        taken = true;
        if (mReplies.Take(buffer, received) == DeviceRunnerReplies::Reply::kComplete) {
          if (state.absentQueueId == mQueueId) {
            state.absentQueueId = -1;
            DeviceDebug::Print(DeviceDebug::White, "command executor answers again%s\n", "");
          }
          return 0;
        }
        break;
      case Receive::kTimedOut:
        if (!taken) {
          if (TakeBack(request)) {
            // Nobody took it: it never runs, and no answer is owed.
            if (state.absentQueueId != mQueueId) {
              state.absentQueueId = mQueueId;
              LogError("Run", __LINE__,
                       "no answer to %s within %lld ms: no command executor takes the queue; commands fail at once "
                       "until one answers",
                       FirstWord(text).c_str(), static_cast<long long>(pickUp.count()));
            }
            return -1;
          }
          taken = true;  // taken meanwhile: its answer is awaited
          if (mClock->SteadyNow() < deadline) break;
        }
        // Its answers may still come: the next exchange skips them.
        if (state.staleQueueId != mQueueId) {
          state.staleQueueId = mQueueId;
          state.staleAnswers = 0;
        }
        ++state.staleAnswers;
        // Waited for a whole time-out more, they count as never coming.
        state.staleForgetAt = mClock->SteadyNow() + mTimeout;
        if (state.absentQueueId != mQueueId) {
          LogError("Run", __LINE__, "no answer to %s within %lld ms", FirstWord(text).c_str(),
                   static_cast<long long>(mTimeout.count()));
        }
        // An executor that leaves a request unanswered for seconds serves
        // no one: later commands only probe for it until it answers again.
        // A short time-out says nothing of the executor (a caller's quick
        // look at a slow command): the next exchange awaits the owed answer.
        if (mTimeout >= kPickUpWait) state.absentQueueId = mQueueId;
        return -1;
      case Receive::kFailed:
        return -1;
    }
  }
}

bool DeviceRunner::TakeBack(const DeviceRunnerQueueBuffer& request) {
  DeviceRunnerQueueBuffer lying;
  while (true) {
    const ssize_t length = msgrcv(mQueueId, &lying, DeviceRunnerMessage::kBodySize, DeviceRunnerMessage::kRequestType,
                                  IPC_NOWAIT | MSG_NOERROR);
    if (length >= 0) break;
    if (errno == EINTR) continue;
    return false;  // taken by the executor
  }
  if (std::memcmp(lying.body, request.body, sizeof(lying.body)) == 0) return true;
  // Another sender's request (no such sender on the box): put back.
  (void)msgsnd(mQueueId, &lying, DeviceRunnerMessage::kBodySize, IPC_NOWAIT);
  return false;
}

bool DeviceRunner::DropStaleAnswers(std::chrono::milliseconds bound) {
  ExchangeState& state = Exchanges();
  if (state.staleQueueId != mQueueId || state.staleAnswers == 0) {
    state.staleQueueId = -1;
    state.staleAnswers = 0;
    return true;
  }
  const Clock::SteadyTime deadline = mClock->SteadyNow() + bound;
  DeviceRunnerQueueBuffer buffer;
  while (state.staleAnswers > 0) {
    size_t received = 0;
    const Receive result = ReceiveOne(&buffer, &received, deadline);
    if (result == Receive::kMessage) {
      if (DeviceRunnerReplies::IsComplete(buffer, received)) --state.staleAnswers;
      continue;
    }
    // A short probe does not forget them: a slow command's late answer
    // would be taken for a later command's.
    if (result == Receive::kTimedOut && mClock->SteadyNow() < state.staleForgetAt) return false;
    if (result == Receive::kTimedOut) {
      LogError("Run", __LINE__, "%d earlier command(s) still unanswered; forgotten", state.staleAnswers);
    }
    state.staleAnswers = 0;
    return false;
  }
  return true;
}

bool DeviceRunner::Send(const DeviceRunnerQueueBuffer& request, const char* text, Clock::SteadyTime deadline) {
  while (true) {
    int error = 0;
    {
      std::lock_guard<std::mutex> gate(SendGate());
      if (RefusedAfterShutdown(text)) return false;
      if (msgsnd(mQueueId, &request, DeviceRunnerMessage::kBodySize, IPC_NOWAIT) == 0) return true;
      error = errno;
    }
    if (error == EINTR) continue;
    if (error != EAGAIN) {
      LogError("Run", __LINE__, "msgsnd failed: %s", std::strerror(error));
      return false;
    }
    // The queue is full (no executor reading): wait for room.
    if (mClock->SteadyNow() >= deadline) {
      LogError("Run", __LINE__, "command queue full; nothing sent");
      return false;
    }
    mClock->SleepFor(kPollInterval);
  }
}

DeviceRunner::Receive DeviceRunner::ReceiveOne(DeviceRunnerQueueBuffer* buffer, size_t* received,
                                               Clock::SteadyTime deadline) {
  while (true) {
    // MSG_NOERROR: an over-long message is cut to the body and taken off
    // the queue instead of blocking every later read.
    const ssize_t length = msgrcv(mQueueId, buffer, DeviceRunnerMessage::kBodySize,
                                  static_cast<long>(mReplyType), IPC_NOWAIT | MSG_NOERROR);
    if (length >= 0) {
      *received = static_cast<size_t>(length);
      return Receive::kMessage;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != ENOMSG) {
      LogError("Run", __LINE__, "msgrcv failed: %s", std::strerror(error));
      return Receive::kFailed;
    }
    if (mClock->SteadyNow() >= deadline) return Receive::kTimedOut;
    mClock->SleepFor(kPollInterval);
  }
}

int DeviceRunner::GetResultLineCount() const { return mReplies.Count(); }

bool DeviceRunner::GetResultLine(int index, DeviceString& out) const {
  const DeviceString* line = mReplies.Line(index);
  if (line == nullptr) return false;
  out = *line;
  return true;
}

namespace {

// Runs the command and waits as the Sys* helpers do: 100 ms, then while no
// line has arrived up to 49 more times 100 ms.
void RunAndWait(DeviceRunner& runner, const char* command, const Clock& clock) {
  runner.RunCommand(command);
  clock.SleepFor(kFixedWait);
  for (int i = 0; i < kMoreWaits && runner.GetResultLineCount() == 0; ++i) clock.SleepFor(kFixedWait);
}

}  // namespace

int DeviceRunner_Syscall(const char* command, const Clock& clock) {
  DeviceRunner runner;
  runner.RunCommand(command);
  clock.SleepFor(kFixedWait);
  return 0;
}

int DeviceRunner_SysCheckString(const char* command, const char* needle, const Clock& clock) {
  DeviceRunner runner;
  RunAndWait(runner, command, clock);
  if (needle == nullptr) return 0;
  DeviceString line;
  for (int i = 0; runner.GetResultLine(i, line); ++i) {
    if (line.find(needle) != std::string::npos) return 1;
  }
  return 0;
}

int DeviceRunner_SysCopyString(const char* command, char* buffer, int size, const Clock& clock) {
  DeviceRunner runner;
  RunAndWait(runner, command, clock);
  if (buffer == nullptr || size < 1) return 0;
  const std::string needle(buffer, strnlen(buffer, static_cast<size_t>(size)));
  DeviceString line;
  for (int i = 0; runner.GetResultLine(i, line); ++i) {
    if (line.find(needle) == std::string::npos) continue;
    if (line.size() + 1 >= static_cast<size_t>(size)) return 0;
    CopyText(buffer, static_cast<size_t>(size), line.c_str());
    return 1;
  }
  return 0;
}
