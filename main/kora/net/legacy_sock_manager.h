// kora7's legacy interlock server: TCP 38813 on every address, one request
// frame per connection from the smartphone app, the PC tool or the interlock
// daemon (relaying from 127.0.0.1), answered by the one InterlockAPILEGACY
// object. It starts the LAN discovery responder (ScanManager) when created
// and runs the reboot watcher that restarts the device once a handler asks.
//
// Threads: the accept loop (this InterlockThread), at most kMaxClients client
// threads (accepting waits while they all run; later clients wait in the
// listen backlog) and the reboot watcher. All of them end and are joined on
// stop, when the connections still open are shut down. A connection whose
// bytes cannot form a frame is closed at once.
#ifndef MAIN_KORA_NET_LEGACY_SOCK_MANAGER_H_
#define MAIN_KORA_NET_LEGACY_SOCK_MANAGER_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interlock/common/interlock_thread.h"
#include "main/kora/net/interlock_api_legacy.h"

class InterlockSock;

class LegacySockManager : public InterlockThread {
 public:
  static constexpr int kPort = 38813;
  static constexpr size_t kMaxClients = 16;
  // How often the accept loop and the waits look at the stop flag.
  static constexpr int kStopPollMs = 500;

  struct Options {
    int port = kPort;
    // The server waits until this interface's link is up.
    std::string linkInterface = "eth0";
    // Whether creating the server starts the discovery responder.
    bool startDiscovery = true;
    // The handlers (null: the device's own, made by Run).
    std::unique_ptr<InterlockAPILEGACY> api;
  };

  LegacySockManager();
  explicit LegacySockManager(Options options);
  ~LegacySockManager() override;

  int OnCreate() override;
  void OnDestroy() override {}
  void Run() override;

  // Reboot watcher: every 3 s looks for a reboot request; reboots once.
  void rebootManager();
  // One connection: receives one frame and has it answered (the caller
  // owns and closes the socket).
  void clientFunction(InterlockSock* client);
  // Hands a whole frame to its handler; `fromLoopback` says whether the peer
  // is on this device (only such a peer may set the phone state).
  int ExcutePacket2API(const unsigned char* frame, int total, int sock, bool fromLoopback);
  // Type 0: the phone-connected flag at body offset 0.
  void setSmartPhoneState(const unsigned char* frame, int total);

  // The handlers once Run made them (else null).
  InterlockAPILEGACY* Api() const { return mApiReady.load() ? mApi.get() : nullptr; }
  // Whether the server listens (its reboot watcher runs from then on).
  bool Listening() const { return mListening.load(); }
  // Client threads running now.
  size_t ActiveClients() const;

 private:
  bool WaitForLink();
  // Binds, retrying once a second until it works or the thread stops.
  bool BindListener(InterlockSock& listener);
  // Waits for a free client slot; false when stopping.
  bool WaitForSlot();
  void StartClient(std::unique_ptr<InterlockSock> client);
  void JoinFinishedClients();
  void JoinAllClients();

  Options mOptions;
  std::unique_ptr<InterlockAPILEGACY> mApi;
  std::atomic<bool> mApiReady{false};
  std::atomic<bool> mListening{false};
  std::thread mRebootWatcher;

  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<InterlockSock> sock;
  };
  mutable std::mutex mClientsLock;
  std::condition_variable mClientEnded;
  std::vector<Client> mClients;
  size_t mActiveClients = 0;
};

#endif  // MAIN_KORA_NET_LEGACY_SOCK_MANAGER_H_
