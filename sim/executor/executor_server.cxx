/*
 * Serves requests from the message queue one at a time. Each request is received, decoded, judged
 * by CommandPolicy, run by CommandProcess and logged, then answered on the same queue with output
 * lines and a completion mark. Receive stamps when the queue was last found empty and when the
 * request was taken, and LogRequest puts both at the head of the request's log line. Serve reopens
 * the queue if it is removed and stops only on another receive error.
 */
#include "sim/executor/executor_server.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Monotonic seconds, comparable only with each other; used for the log's two stamps.
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

constexpr std::chrono::milliseconds ExecutorServer::kDefaultLimit;

ExecutorServer::ExecutorServer(const std::string& root, std::chrono::milliseconds limit)
    : mRoot(root), mPolicy(root), mProcess(root, limit), mLog(root) {}

bool ExecutorServer::Open(std::string* why) {
  // IPC_CREAT creates the queue when none has the key, so Serve can call this again after a
  // removal.
  mQueueId = msgget(DeviceRunnerMessage::kQueueKey, IPC_CREAT | 0600);
  if (mQueueId < 0) {
    *why = std::string("msgget: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int ExecutorServer::Serve() {
  DeviceRunnerQueueBuffer buffer;
  while (true) {
    Arrival arrival{};
    const ssize_t received = Receive(&buffer, &arrival);
    if (received >= 0) {
      Handle(buffer, static_cast<size_t>(received), arrival);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EIDRM || errno == EINVAL) {
      // The queue was removed under us: serve a new one.
      std::string why;
      if (Open(&why)) continue;
      std::fprintf(stderr, "sim: executor: %s\n", why.c_str());
      return 1;
    }
    std::fprintf(stderr, "sim: executor: msgrcv: %s\n", std::strerror(errno));
    return 1;
  }
}

ssize_t ExecutorServer::Receive(DeviceRunnerQueueBuffer* buffer, Arrival* arrival) {
  // A request already waiting was sent while the executor was busy, after
  // it last found the queue empty; otherwise it is sent after this look.
  ssize_t received = msgrcv(mQueueId, buffer, DeviceRunnerMessage::kBodySize, DeviceRunnerMessage::kRequestType,
                            MSG_NOERROR | IPC_NOWAIT);
  // mEmptyAt moves only when the queue is found empty, just before the blocking wait; a request
  // taken by the first call keeps the stamp of an earlier look.
  if (received < 0 && errno == ENOMSG) {
    mEmptyAt = SteadySeconds();
    received = msgrcv(mQueueId, buffer, DeviceRunnerMessage::kBodySize, DeviceRunnerMessage::kRequestType,
                      MSG_NOERROR);
  }
  // errno is kept across the clock reads so Serve still sees msgrcv's error.
  const int error = errno;
  arrival->emptyAt = mEmptyAt;
  arrival->takenAt = SteadySeconds();
  errno = error;
  return received;
}

void ExecutorServer::Handle(const DeviceRunnerQueueBuffer& buffer, size_t received, const Arrival& arrival) {
  DeviceRunnerMessage request;
  DecodeDeviceRunnerMessage(buffer, received, &request);
  const bool wantOutput = request.wantOutput != 0;
  if (!request.textTerminated) {
    LogRequest(request, arrival, "refused", -1, "no terminator in the text");
    // A refused request is still completed, so a sender waiting for the mark is released.
    Reply(DeviceRunnerMessage::kComplete);
    return;
  }
  if (const auto reason = mPolicy.Refusal(request.text)) {
    std::printf("sim: refused: %s\n", reason->c_str());
    if (wantOutput) Reply("sim: refused: " + *reason);
    LogRequest(request, arrival, "refused", -1, *reason);
    Reply(DeviceRunnerMessage::kComplete);
    return;
  }
  // Without want-output the sender gets the mark before the command runs, and the output lines go
  // to the executor's stdout instead.
  if (!wantOutput) Reply(DeviceRunnerMessage::kComplete);
  const CommandResult result =
      mProcess.Run(request.text, DeviceRunnerMessage::kMaxText, [this, wantOutput](const std::string& line) {
        if (!wantOutput) {
          std::printf("sim: output: %s\n", line.c_str());
        } else if (line == DeviceRunnerMessage::kComplete) {
          // A line equal to the mark gets a trailing space, so it cannot be taken for the end of
          // output.
          Reply(line + " ");
        } else {
          Reply(line);
        }
      });
  // Precedence: not started, then timed out, then simulated, else ran.
  const char* verdict = !result.started ? "failed" : result.timedOut ? "timed-out" : result.simulated ? "simulated" : "ran";
  LogRequest(request, arrival, verdict, result.status, std::string());
  if (wantOutput) Reply(DeviceRunnerMessage::kComplete);
}

bool ExecutorServer::Reply(const std::string& text) {
  DeviceRunnerMessage message;
  message.type = DeviceRunnerMessage::kReplyType;
  message.replyType = DeviceRunnerMessage::kReplyType;
  message.text = text.substr(0, DeviceRunnerMessage::kMaxText);
  DeviceRunnerQueueBuffer buffer;
  if (!EncodeDeviceRunnerMessage(message, &buffer)) return false;
  // Blocks while the queue is full and retries after a signal; any other error drops this reply.
  while (msgsnd(mQueueId, &buffer, DeviceRunnerMessage::kBodySize, 0) != 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "sim: executor: msgsnd: %s\n", std::strerror(errno));
      return false;
    }
  }
  return true;
}

void ExecutorServer::LogRequest(const DeviceRunnerMessage& request, const Arrival& arrival, const char* verdict,
                                int status, const std::string& note) {
  char sent[64];
  std::snprintf(sent, sizeof(sent), "[%.6f %.6f] ", arrival.emptyAt, arrival.takenAt);
  std::string line = std::string(sent) + "request want-output=" + std::to_string(request.wantOutput) +
                     " verdict=" + verdict;
  if (!note.empty()) line += " (" + note + ")";
  line += " status=" + std::to_string(status) + " text=" + request.text;
  mLog.Append(line);
}
