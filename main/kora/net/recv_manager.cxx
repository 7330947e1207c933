/*
 * ReceiveOnce takes the current socket, waits up to 500 ms for at most 8192 bytes and queues any
 * positive count as one record; Run repeats it until mStop is set. setSocket zeroes the error
 * count, so getErrCount only counts failures on the socket now in use.
 */
#include "main/kora/net/recv_manager.h"

#include <chrono>

#include "main/kora/net/zuna_socket.h"

RecvManager::RecvManager() { OnCreate(); }

RecvManager::~RecvManager() {
  ThreadStop();
  StopUntilExit();
}

int RecvManager::OnCreate() {
  SetClassname("ZUNARecvMTh");
  return 0;
}

void RecvManager::setSocket(ZunaSocket socket) {
  mErrors.store(0);
  ZunaWorker::setSocket(std::move(socket));
}

void RecvManager::ThreadStop() {
  mQueue.Clear();
  ZunaWorker::ThreadStop();
}

int RecvManager::ReceiveOnce() {
  // A copy of the current handle, so a setSocket from another thread does not change which
  // descriptor this try uses.
  const ZunaSocket socket = Socket();
  if (socket == nullptr) return kNoSocket;
  uint8_t buffer[8192];
  const int got = RecvTimeout(socket->get(), buffer, 500);
  if (got > 0) {
    inputRecvMessage(buffer, got);
  } else if (got == -1) {
    mErrors.fetch_add(1);
  }
  return got;
}

// Data is read again at once; after a failed receive the thread waits
// 30 ms, without a socket 500 ms.
void RecvManager::Run() {
  while (!mStop.load()) {
    const int got = ReceiveOnce();
    if (got == kNoSocket) {
      Pause(std::chrono::milliseconds(500));
    } else if (got == -1) {
      Pause(std::chrono::milliseconds(30));
    }
  }
}
