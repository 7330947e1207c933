/*
 * Runs the legacy interlock server's thread. Run takes the handler object from the options, waits
 * for the link, binds, starts the reboot watcher and then accepts connections. Each connection is
 * served on its own client thread by clientFunction, which assembles one frame and passes it
 * through ExcutePacket2API to the handler for its type. mClientsLock guards the client list and
 * the active count: client threads lower the count as they end, and the accept loop reads it
 * before each accept. Every loop looks at IsStopping at least each kStopPollMs or second, and a
 * stop ends with all client threads and the watcher joined.
 */
#include "main/kora/net/legacy_sock_manager.h"

#include <sys/socket.h>

#include <chrono>

#include "interlock/common/interlock_frame.h"
#include "interlock/common/interlock_frame_assembler.h"
#include "interlock/common/interlock_sock.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/singleton.h"
#include "main/kora/net/scan_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace {

constexpr int kRebootPollSeconds = 3;
constexpr int kSecondMs = 1000;
// A frame shorter than this carries no body byte.
constexpr int kSmallestDispatched = 20;

}  // namespace

LegacySockManager::LegacySockManager() : LegacySockManager(Options()) {}

LegacySockManager::LegacySockManager(Options options) : mOptions(std::move(options)) { OnCreate(); }

// The stop comes before the joins: the client threads and the watcher end only once IsStopping is
// true or their connections are shut down.
LegacySockManager::~LegacySockManager() {
  StopUntilExit();
  JoinAllClients();
  if (mRebootWatcher.joinable()) mRebootWatcher.join();
}

int LegacySockManager::OnCreate() {
  if (mOptions.startDiscovery) Singleton<ScanManager>::Instance()->Start(0, 0);
  return 0;
}

// Polls the link once a second and prints the down message only on the first failed look; it
// returns false only when a stop comes first.
bool LegacySockManager::WaitForLink() {
  bool told = false;
  while (!IsStopping()) {
    if (InterlockSock::InterfaceInfo(mOptions.linkInterface.c_str(), IF_LINK) != 0) return true;
    if (!told) DeviceDebug::Print(DeviceDebug::White, "Interlock IF_UP Interface Down%s\n", "");
    told = true;
    Sleep(kSecondMs);
  }
  return false;
}

bool LegacySockManager::BindListener(InterlockSock& listener) {
  // A port still held by another program is retried, never spun on.
  while (!IsStopping()) {
    if (listener.Bind(mOptions.port) == 1) return true;
    DeviceDebug::Print(DeviceDebug::Red, "Server Ready Error!!!! %s\n", "");
    Sleep(kSecondMs);
  }
  return false;
}

void LegacySockManager::Run() {
  // The handler object is made or taken over when Run starts; mApiReady turns true only after mApi
  // holds it, so Api() returns null before then.
  if (mOptions.api == nullptr) mOptions.api = std::make_unique<InterlockAPILEGACY>();
  mApi = std::move(mOptions.api);
  mApiReady.store(true);

  InterlockSock listener;
  // Without a link or a bound port (both waits end only on stop) the server returns before any
  // thread is started, so nothing needs joining.
  if (!WaitForLink() || !BindListener(listener)) return;
  // The watcher runs before the server says it listens: whoever waits for
  // Listening() finds every thread of the server already there.
  mRebootWatcher = std::thread(&LegacySockManager::rebootManager, this);
  mListening.store(true);

  while (!IsStopping()) {
    JoinFinishedClients();
    if (!WaitForSlot()) break;
    auto client = std::make_unique<InterlockSock>();
    // Any result other than 1 goes round again, so the stop flag and finished clients are looked
    // at between accepts.
    if (client->Accept(listener.GetSock(), kStopPollMs) != 1) continue;
    StartClient(std::move(client));
  }
  // Listening turns false before the joins, while the threads are still being ended.
  mListening.store(false);
  JoinAllClients();
  if (mRebootWatcher.joinable()) mRebootWatcher.join();
}

void LegacySockManager::rebootManager() {
  while (!IsStopping()) {
    // After its one reboot call the watcher returns and looks no more.
    if (mApi->RebootRequested()) {
      mApi->LegacyReboot();
      return;
    }
    // The 3 s pause is cut into kStopPollMs steps (six sleeps of 500 ms, each after a look at the
    // stop flag), so a stop is noticed within half a second.
    for (int waited = 0; waited < kRebootPollSeconds * kSecondMs && !IsStopping(); waited += kStopPollMs) {
      Sleep(kStopPollMs);
    }
  }
}

size_t LegacySockManager::ActiveClients() const {
  std::lock_guard<std::mutex> hold(mClientsLock);
  return mActiveClients;
}

bool LegacySockManager::WaitForSlot() {
  std::unique_lock<std::mutex> hold(mClientsLock);
  // wait_for rather than wait: a stop sends no notification, so the wait wakes every kStopPollMs
  // to look at the flag, while a client's end wakes it at once.
  while (mActiveClients >= kMaxClients) {
    if (IsStopping()) return false;
    mClientEnded.wait_for(hold, std::chrono::milliseconds(kStopPollMs));
  }
  return !IsStopping();
}

void LegacySockManager::StartClient(std::unique_ptr<InterlockSock> client) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The entry shares the socket, so that a stop can shut it down while the
  // thread still uses it; it closes once both have let go.
  std::shared_ptr<InterlockSock> sock(std::move(client));
  // The count rises under the lock before the thread exists, and the thread's own decrement needs
  // the same lock, so it cannot lower the count before this entry is in mClients.
  std::lock_guard<std::mutex> hold(mClientsLock);
  ++mActiveClients;
  mClients.push_back(Client{std::thread([this, sock, done] {
                              clientFunction(sock.get());
                              // done is set before the lock is taken, so a thread already marked
                              // done may still be waiting to lower the count.
                              done->store(true);
                              std::lock_guard<std::mutex> ended(mClientsLock);
                              --mActiveClients;
                              mClientEnded.notify_all();
                            }),
                            done, sock});
}

void LegacySockManager::JoinFinishedClients() {
  std::vector<Client> finished;
  {
    std::lock_guard<std::mutex> hold(mClientsLock);
    for (auto it = mClients.begin(); it != mClients.end();) {
      if (it->done->load()) {
        // Finished entries are moved out under the lock and joined after it is released: a thread
        // past done still takes mClientsLock, so joining under the lock could deadlock.
        finished.push_back(std::move(*it));
        it = mClients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Client& client : finished) client.thread.join();
}

void LegacySockManager::JoinAllClients() {
  std::vector<Client> all;
  {
    std::lock_guard<std::mutex> hold(mClientsLock);
    // The list is emptied under the lock, so a second call (Run's, then the destructor's) finds
    // nothing left to join.
    all.swap(mClients);
  }
  // A client that streams or stays silent would hold its thread until its
  // time-out: end its connection.
  for (Client& client : all) shutdown(client.sock->GetSock(), SHUT_RDWR);
  for (Client& client : all) client.thread.join();
}

void LegacySockManager::clientFunction(InterlockSock* client) {
  if (client == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "Interlock main pSock Error %s\n", "");
    return;
  }
  InterlockFrameAssembler assembler;
  // An unfinished or malformed frame ends the connection without an answer.
  if (assembler.ReceiveFrom(*client) != InterlockFrameAssembler::State::kComplete) return;
  const std::vector<uint8_t>& frame = assembler.bytes();
  if (frame.size() < static_cast<size_t>(kSmallestDispatched)) return;
  ExcutePacket2API(frame.data(), static_cast<int>(frame.size()), client->GetSock(), client->PeerIsLoopback());
}

int LegacySockManager::ExcutePacket2API(const unsigned char* frame, int total, int sock, bool fromLoopback) {
  InterlockAPILEGACY* api = Api();
  if (api == nullptr || frame == nullptr || total < static_cast<int>(interlock::kHeaderSize)) return 0;
  // The message type is read from byte 4 of the header.
  const int type = frame[4];
  if (type == interlock::kSetSmartPhoneState) {
    // Only the interlock daemon on this device tells the phone's state.
    if (!fromLoopback) {
      DeviceDebug::Print(DeviceDebug::Red, "phone state from a peer off the device refused%s\n", "");
      return 0;
    }
    DeviceDebug::Print(DeviceDebug::White, "T_Interlock_Set_SmartPhone_State\n%s\n", "");
    setSmartPhoneState(frame, total);
    return 0;
  }
  // These two types, and any type above kLastMsgType, get no answer; 0 is returned as for a
  // handled frame.
  if (type == interlock::kCheckRemoteServer || type == interlock::kInformServer || type > interlock::kLastMsgType) {
    return 0;
  }
  DeviceDebug::Print(DeviceDebug::White, "Interlock_Res_%s\n%s\n", interlock::MsgTypeName(type), "");
  // The handler gets the socket so it can write its reply on the same connection.
  return api->CallResHandler(type, frame, total, sock);
}

void LegacySockManager::setSmartPhoneState(const unsigned char* frame, int total) {
  InterlockAPILEGACY* api = Api();
  // A frame with no body byte counts as disconnected.
  const bool connected = total > static_cast<int>(interlock::kHeaderSize) && frame[interlock::kHeaderSize] != 0;
  DeviceDebug::Print(DeviceDebug::White, "SET SMARTPHONE CONNECTED : %d\n%s\n", connected ? 1 : 0, "");
  SharedData* board = SharedManager::Board();
  board->LegacyClientActive.store(false);
  board->SetSmartPhoneConnected(connected);
  // Only a disconnection turns recording back on, and only when recording had stopped.
  if (!connected && api != nullptr && api->RecordStopped()) api->SetDoRecord(true);
}
