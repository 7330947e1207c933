// A raw peer on command queue 17 for runner tests: a thread that takes the
// type-2 requests and answers each with the texts a script returns (type 1),
// optionally after a delay. It keeps every request it took.
#ifndef TESTS_MAIN_KORA_QUEUE_PEER_H_
#define TESTS_MAIN_KORA_QUEUE_PEER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/system/device_runner_message.h"

class QueuePeer {
 public:
  using Script = std::function<std::vector<std::string>(const DeviceRunnerMessage& request)>;

  explicit QueuePeer(Script script, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~QueuePeer();

  std::vector<DeviceRunnerMessage> Requests() const;

  // Sends one raw type-1 message of `size` body bytes.
  static bool SendRaw(const void* body, size_t size);
  // The number of messages waiting on queue 17 (-1 without a queue).
  static long QueuedMessages();

 private:
  void Serve();

  Script mScript;
  std::chrono::milliseconds mDelay;
  std::atomic<bool> mStop{false};
  mutable std::mutex mMutex;
  std::vector<DeviceRunnerMessage> mRequests;
  std::thread mThread;
};

#endif  // TESTS_MAIN_KORA_QUEUE_PEER_H_
