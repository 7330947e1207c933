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
//
// Each request's log line starts with "[<empty> <taken>] ": two steady-clock
// seconds between which the device sent it — the last moment the executor
// saw the queue empty, and the moment it took the request. Tests time the
// device's acts by these (a busy executor delays only <taken>), not by
// when a command's effect shows.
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

  // When a request was sent: after `emptyAt`, by `takenAt` (steady seconds).
  struct Arrival {
    double emptyAt;
    double takenAt;
  };

  // Handles one received request (`received` body bytes).
  void Handle(const DeviceRunnerQueueBuffer& buffer, size_t received, const Arrival& arrival);

 private:
  // Takes the next request, noting when the queue was last seen empty.
  ssize_t Receive(DeviceRunnerQueueBuffer* buffer, Arrival* arrival);
  bool Reply(const std::string& text);
  void LogRequest(const DeviceRunnerMessage& request, const Arrival& arrival, const char* verdict, int status,
                  const std::string& note);

  std::string mRoot;
  CommandPolicy mPolicy;
  CommandProcess mProcess;
  ExecutorLog mLog;
  int mQueueId = -1;
  double mEmptyAt = 0;  // the last time a receive found the queue empty
};

#endif  // SIM_EXECUTOR_EXECUTOR_SERVER_H_
