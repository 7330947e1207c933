// The simulated command executor: serves the command queue (key 17) of the
// board it runs on. Requests (type 2) are taken one at a time, in order, and
// answered with type-1 messages:
// - want-output 1: the command's output lines (standard output and error,
//   in order, without line ends, cut at 1027 bytes), then "complete";
// - want-output 0: "complete" at once, then the command runs to its end
//   (its output to the executor's console) before the next request.
// An output line reading exactly "complete" gets a trailing blank, so it
// cannot end the exchange early. A request without a NUL in its text gets
// "complete" alone. A refused command (see CommandPolicy) is not run:
// "sim: refused: <reason>" (when output is wanted), then "complete".
#ifndef SIM_EXECUTOR_EXECUTOR_SERVER_H_
#define SIM_EXECUTOR_EXECUTOR_SERVER_H_

#include <chrono>
#include <string>

#include "main/kora/system/device_runner_message.h"
#include "sim/executor/command_policy.h"
#include "sim/executor/command_process.h"
#include "sim/executor/executor_log.h"

class ExecutorServer {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{10 * 60 * 1000};

  ExecutorServer(const std::string& root, std::chrono::milliseconds limit);

  // Opens the queue, creating it (mode 0600) when missing.
  bool Open(std::string* why);
  int queueId() const { return mQueueId; }
  // Serves until the process is ended. Returns only on a queue failure.
  int Serve();

  // Handles one received request (`received` body bytes).
  void Handle(const DeviceRunnerQueueBuffer& buffer, size_t received);

 private:
  bool Reply(const std::string& text);
  void LogRequest(const DeviceRunnerMessage& request, const char* verdict, int status, const std::string& note);

  std::string mRoot;
  CommandPolicy mPolicy;
  CommandProcess mProcess;
  ExecutorLog mLog;
  int mQueueId = -1;
};

#endif  // SIM_EXECUTOR_EXECUTOR_SERVER_H_
