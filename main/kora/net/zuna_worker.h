// ZunaWorker: the thread base of the companion camera links' workers. It
// holds the client socket a worker serves, shared with the link manager
// through one owner: the descriptor is closed when the last user lets it
// go, so a worker never writes to a number the system has given to a newer
// connection. Its pauses end early when the thread is asked to stop.
#ifndef MAIN_KORA_NET_ZUNA_WORKER_H_
#define MAIN_KORA_NET_ZUNA_WORKER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "main/kora/base/device_thread.h"
#include "main/kora/base/unique_fd.h"

using ZunaSocket = std::shared_ptr<UniqueFd>;
// Whether the box's Ethernet is up; the default asks NetworkManager
// (GetEthConnect(false), false while there is none).
using EthernetProbe = std::function<bool()>;
EthernetProbe NetworkEthernetProbe();

class ZunaWorker : public DeviceThread {
 public:
  // The client to serve (null: none).
  virtual void setSocket(ZunaSocket socket);
  ZunaSocket Socket() const;
  bool HasSocket() const { return Socket() != nullptr; }
  // Sets the stop flag and ends a pause in progress.
  void ThreadStop() override;

 protected:
  // Waits `duration`, or less when asked to stop.
  void Pause(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mMutex;
  std::condition_variable mWake;
  ZunaSocket mSocket;
};

#endif  // MAIN_KORA_NET_ZUNA_WORKER_H_
