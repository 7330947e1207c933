// ZunaServer: the loop both companion camera servers run (port 1023's
// tunnel, port 11024's JSON exchange): while Ethernet is down a client is
// dropped (the listening socket stays); with a client the server serves it;
// without one it makes its listening socket when there is none and accepts
// one camera (a second waits in the backlog). The socket is bound to the
// camera's interface.
#ifndef MAIN_KORA_NET_ZUNA_SERVER_H_
#define MAIN_KORA_NET_ZUNA_SERVER_H_

#include <atomic>
#include <string>

#include "main/kora/base/unique_fd.h"
#include "main/kora/net/zuna_socket.h"
#include "main/kora/net/zuna_worker.h"

class ZunaServer : public ZunaWorker {
 public:
  struct Endpoint {
    int port = 0;
    EthernetProbe ethernetUp = NetworkEthernetProbe();
    std::string device = kZunaInterface;
  };

  explicit ZunaServer(Endpoint endpoint) : mEndpoint(std::move(endpoint)) {}

  // Until stopped; the sockets are closed when it ends.
  void Run() override;
  // The listening socket; false when it could not be made.
  bool InitSocket();
  bool Connected() const { return mConnected.load(); }
  // Ends the client connection; without keepListening also the listening
  // socket.
  virtual void DisConnect(bool keepListening);

 protected:
  // A camera was accepted.
  virtual void OnAccepted(UniqueFd client) = 0;
  // One pass with a client (it waits as it needs).
  virtual void ServeClient() = 0;

  std::atomic<bool> mConnected{false};

 private:
  const Endpoint mEndpoint;
  UniqueFd mListen;
};

#endif  // MAIN_KORA_NET_ZUNA_SERVER_H_
