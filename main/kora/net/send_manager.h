// SendManager (thread "ZUNASendMTh"): the fleet-to-camera direction of the
// companion camera's byte tunnel. The fleet back-end queues bytes
// (inputSendMessage, through ZUNALinkManager::inputRawMessage); the thread
// writes the queued records in order to the client socket (500 ms bound
// each, not retried) and then waits for the next one (30 ms at most).
#ifndef MAIN_KORA_NET_SEND_MANAGER_H_
#define MAIN_KORA_NET_SEND_MANAGER_H_

#include "main/kora/base/singleton.h"
#include "main/kora/net/zuna_raw_queue.h"
#include "main/kora/net/zuna_worker.h"

class SendManager : public ZunaWorker, public Singleton<SendManager> {
 public:
  SendManager();
  ~SendManager() override;

  int OnCreate() override;
  void Run() override;
  // Clears the queue, stops and wakes the thread.
  void ThreadStop() override;

  int getSendMessage(eth_raw_data* out) { return mQueue.Pop(out); }
  void clearBuffer() { mQueue.Clear(); }
  // Queues the bytes (split into records in order; length <= 0 ignored).
  void inputSendMessage(const uint8_t* data, long length) { mQueue.Push(data, length); }
  size_t Queued() const { return mQueue.Size(); }

  // Sends the queued records on the current socket (the loop's body);
  // false when there is no socket.
  bool SendOnce();

 private:
  ZunaRawQueue mQueue;
};

#endif  // MAIN_KORA_NET_SEND_MANAGER_H_
