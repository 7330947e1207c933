#include "main/kora/net/send_manager.h"

#include <chrono>

#include "main/kora/net/zuna_socket.h"

SendManager::SendManager() { OnCreate(); }

SendManager::~SendManager() {
  ThreadStop();
  StopUntilExit();
}

int SendManager::OnCreate() {
  SetClassname("ZUNASendMTh");
  return 0;
}

void SendManager::ThreadStop() {
  mQueue.Clear();
  mQueue.Wake();
  ZunaWorker::ThreadStop();
}

bool SendManager::SendOnce() {
  const ZunaSocket socket = Socket();
  if (socket == nullptr) return false;
  eth_raw_data record;
  while (!mStop.load() && mQueue.Pop(&record) == 1) SendTimeout(socket->get(), record.data, record.length, 500);
  return true;
}

// What is queued goes out at once; then the thread waits (30 ms at most)
// for the next record.
void SendManager::Run() {
  while (!mStop.load()) {
    if (SendOnce()) {
      mQueue.WaitForRecord(std::chrono::milliseconds(30));
    } else {
      Pause(std::chrono::milliseconds(100));
    }
  }
}
