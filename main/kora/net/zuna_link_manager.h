// ZUNALinkManager (class "zuna_link_manager"): the companion camera links
// of link mode. Its thread serves port 1023, a byte tunnel between the
// camera and the fleet back-end: it accepts one camera at a time (a second
// waits in the backlog), shares the client socket with RecvManager and
// SendManager, and hands every received record to the fleet back-end
// (Neighbours::FMSManagerInputZUNA_FMSData); the back-end's bytes for the
// camera come in through inputRawMessage. It also starts VehicleDataManager
// (port 11024). While Ethernet is down the clients are dropped; the
// listening sockets stay.
//
// NetworkManager starts it in link mode (Neighbours::ZUNALinkManagerStart)
// and stops it at shut-down.
#ifndef MAIN_KORA_NET_ZUNA_LINK_MANAGER_H_
#define MAIN_KORA_NET_ZUNA_LINK_MANAGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/net/eth_raw_data.h"
#include "main/kora/net/zuna_server.h"

class ZUNALinkManager : public ZunaServer, public Singleton<ZUNALinkManager> {
 public:
  static constexpr int kPort = 1023;
  // Receive errors in a row (above) that end the client connection.
  static constexpr int kRecvErrorLimit = 29;

  struct Links {
    EthernetProbe ethernetUp = NetworkEthernetProbe();
    // Where the camera's bytes go (default: the fleet back-end).
    std::function<void(const uint8_t*, size_t)> fleet;
    std::string device = kZunaInterface;
    int port = kPort;
  };

  ZUNALinkManager();
  explicit ZUNALinkManager(Links links);
  ~ZUNALinkManager() override;

  // Starts the three workers.
  int OnCreate() override;
  // Once: stops the workers and the thread.
  void ThreadStop() override;
  // Stops and joins the workers and the thread; the sockets are closed.
  void OnDestroy() override;

  // Shut-down: the manager and its three workers stopped and deleted.
  static void DestroyAll();

  // Also drops the workers' socket and clears both queues.
  void DisConnect(bool keepListening) override;
  // From the fleet back-end: bytes for the camera (split into records in
  // order; length <= 0 ignored).
  void inputRawMessage(const uint8_t* data, long length);
  // A record from the camera, to the fleet back-end.
  void inputExtMessage(const eth_raw_data* record);

 protected:
  // Connect: the client shared with both workers.
  void OnAccepted(UniqueFd client) override;
  // Records to the fleet, the error count; then 50 ms.
  void ServeClient() override;

 private:
  const std::function<void(const uint8_t*, size_t)> mFleet;
  std::atomic<bool> mStopped{false};
  std::atomic<bool> mDestroyed{false};
};

#endif  // MAIN_KORA_NET_ZUNA_LINK_MANAGER_H_
