// RecvManager (thread "ZUNARecvMTh"): the camera-to-fleet direction of the
// companion camera's byte tunnel. It receives from the client socket (500 ms
// per try) and queues each receive as one record for ZUNALinkManager, which
// hands them to the fleet back-end; failed receives (an error or a closed
// connection, not a time-out) are counted for the manager's disconnect.
#ifndef MAIN_KORA_NET_RECV_MANAGER_H_
#define MAIN_KORA_NET_RECV_MANAGER_H_

#include <atomic>

#include "main/kora/base/singleton.h"
#include "main/kora/net/zuna_raw_queue.h"
#include "main/kora/net/zuna_worker.h"

class RecvManager : public ZunaWorker, public Singleton<RecvManager> {
 public:
  RecvManager();
  ~RecvManager() override;

  int OnCreate() override;
  void Run() override;
  // Clears the queue, stops and wakes the thread.
  void ThreadStop() override;

  // Also sets the error count to 0.
  void setSocket(ZunaSocket socket) override;
  int getErrCount() const { return mErrors.load(); }
  // 1 and the oldest record, or 0 when none is queued.
  int getInputData(eth_raw_data* out) { return mQueue.Pop(out); }
  void clearBuffer() { mQueue.Clear(); }
  void inputRecvMessage(const uint8_t* data, int length) { mQueue.Push(data, length); }
  size_t Queued() const { return mQueue.Size(); }

  static constexpr int kNoSocket = -3;
  // One receive try on the current socket (the loop's body): RecvTimeout's
  // result, or kNoSocket.
  int ReceiveOnce();

 private:
  ZunaRawQueue mQueue{"Orbex -> Recv message.size() Do not Input > 500 "};
  std::atomic<int> mErrors{0};
};

#endif  // MAIN_KORA_NET_RECV_MANAGER_H_
