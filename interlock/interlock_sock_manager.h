// The interlock daemon's TCP server on port 38814: one request frame per
// connection from a component, put together by the layer's assembler and
// handed to the InterlockAPIINTERLOCK object of the device manager; a
// receive that fails or times out is answered with an error frame. It also
// holds the start-up probe of kora7's legacy server.
#ifndef INTERLOCK_INTERLOCK_SOCK_MANAGER_H_
#define INTERLOCK_INTERLOCK_SOCK_MANAGER_H_

#include <functional>

#include "interlock/common/interlock_sock.h"
#include "interlock/common/interlock_thread.h"
#include "interlock/interlock_client_threads.h"
#include "interlock/interlock_timings.h"

class InterlockAPIINTERLOCK;

class InterlockSockManager : public InterlockThread {
 public:
  // Where the handlers come from: by default the device manager's object
  // (null while it does not exist yet).
  using ApiSource = std::function<InterlockAPIINTERLOCK*()>;

  InterlockSockManager();
  InterlockSockManager(ApiSource api, const InterlockTimings& timings);
  ~InterlockSockManager() override;

  int OnCreate() override { return 0; }
  void OnDestroy() override {}
  // Waits for eth0's link, listens on the server port and accepts clients.
  void Run() override;
  // The base's: the accept loop sees the stop flag within 100 ms, then ends
  // the client connections and joins their threads.
  void ThreadStop() override;

  // One client connection: one request, then the connection closes.
  void clientFunction(InterlockSock* client);
  // Hands a whole frame to the handler of its type (2, 3, 5-28).
  void ExcutePacket2API(const unsigned char* frame, int total, int sock);
  // Answers a failed receive of `received` bytes (the first of them in
  // `frame`) with the error frame of the request's type; 1 when sent.
  static int SendError(int sock, int received, const unsigned char* frame);
  // Whether kora7's legacy server takes a connection and the byte '0'.
  static int LegacyReadyState();
  static int LegacyReadyState(const InterlockTimings& timings);

  // Client threads not yet joined (tests).
  int ClientThreads() const { return mClients.Running(); }
  // Client threads still serving their connection (tests).
  int ServingClients() const { return mClients.Serving(); }

 private:
  ApiSource mApi;
  const InterlockTimings mTimings;
  InterlockClientThreads mClients;
};

#endif  // INTERLOCK_INTERLOCK_SOCK_MANAGER_H_
