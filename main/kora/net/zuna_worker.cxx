/*
 * The shared socket slot and stop-aware pause of the worker threads. One mutex guards the socket
 * and also orders the stop flag against Pause's wait.
 */
#include "main/kora/net/zuna_worker.h"

#include <utility>

#include "main/kora/base/singleton.h"
#include "main/kora/net/network_manager.h"

EthernetProbe NetworkEthernetProbe() {
  return [] {
    // The probe is looked up on each call, so it follows a NetworkManager created or destroyed
    // after the probe was made.
    NetworkManager* network = Singleton<NetworkManager>::Peek();
    return network != nullptr && network->GetEthConnect(false);
  };
}

void ZunaWorker::setSocket(ZunaSocket socket) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSocket = std::move(socket);
}

ZunaSocket ZunaWorker::Socket() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSocket;
}

void ZunaWorker::ThreadStop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // The flag is set under the mutex, so a Pause cannot check it, miss the change and then sleep
    // past the notify.
    DeviceThread::ThreadStop();
  }
  mWake.notify_all();
}

void ZunaWorker::Pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mMutex);
  mWake.wait_for(lock, duration, [this] { return mStop.load(); });
}
