/*
 * Runs the port 1023 tunnel on top of ZunaServer's accept loop. OnAccepted hands one shared client
 * socket to RecvManager, SendManager and this manager. ServeClient drains RecvManager's records to
 * the fleet callback or the back-end. DisConnect takes the socket back from all of them. The
 * worker singletons are started in OnCreate and torn down through ThreadStop, OnDestroy and
 * DestroyAll, each guarded so it runs only once.
 */
#include "main/kora/net/zuna_link_manager.h"

#include <chrono>
#include <memory>
#include <utility>

#include "main/kora/base/device_debug.h"
#include "main/kora/neighbours.h"
#include "main/kora/net/recv_manager.h"
#include "main/kora/net/send_manager.h"
#include "main/kora/net/vehicle_data_manager.h"
#include "main/kora/net/zuna_socket.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace {

void SetConnectFlag(bool connected) {
  if (SharedData* board = SharedManager::Board()) board->SetZUNAConnect(connected);
}

}  // namespace

ZUNALinkManager::ZUNALinkManager() : ZUNALinkManager(Links{}) {}

// A fleet callback in Links replaces the Neighbours back-end as the receiver of the camera's
// records.
ZUNALinkManager::ZUNALinkManager(Links links)
    : ZunaServer({links.port, std::move(links.ethernetUp), std::move(links.device)}), mFleet(std::move(links.fleet)) {
  // This is called from the constructor, so the workers are started as soon as the manager exists.
  OnCreate();
}

ZUNALinkManager::~ZUNALinkManager() { OnDestroy(); }

int ZUNALinkManager::OnCreate() {
  SetClassname("zuna_link_manager");
  RecvManager::Instance()->Start(0, 0);
  SendManager::Instance()->Start(0, 0);
  VehicleDataManager::Instance()->Start(0, 0);
  return 0;
}

void ZUNALinkManager::ThreadStop() {
  // The exchange makes a second call, such as the one from OnDestroy after an explicit stop,
  // return at once.
  if (mStopped.exchange(true)) return;
  if (RecvManager* recv = RecvManager::Peek()) recv->ThreadStop();
  if (SendManager* send = SendManager::Peek()) send->ThreadStop();
  if (VehicleDataManager* vehicle = VehicleDataManager::Peek()) vehicle->ThreadStop();
  ZunaWorker::ThreadStop();
}

void ZUNALinkManager::OnDestroy() {
  // Both DestroyAll and the destructor reach this; the flag keeps the second call from repeating
  // the teardown.
  if (mDestroyed.exchange(true)) return;
  ThreadStop();
  StopUntilExit();
  if (RecvManager* recv = RecvManager::Peek()) recv->StopUntilExit();
  if (SendManager* send = SendManager::Peek()) send->StopUntilExit();
  if (VehicleDataManager* vehicle = VehicleDataManager::Peek()) vehicle->StopUntilExit();
  // With keepListening false, the listening socket is closed too.
  DisConnect(false);
}

void ZUNALinkManager::DestroyAll() {
  if (ZUNALinkManager* links = Peek()) links->OnDestroy();
  // OnDestroy runs while the object still exists; the destructor then finds mDestroyed already
  // set.
  Destroy();
  RecvManager::Destroy();
  SendManager::Destroy();
  VehicleDataManager::Destroy();
}

void ZUNALinkManager::OnAccepted(UniqueFd client) {
  // All three holders share one owner, so the descriptor closes only after the last of them drops
  // it.
  const ZunaSocket shared = std::make_shared<UniqueFd>(std::move(client));
  RecvManager::Instance()->setSocket(shared);
  SendManager::Instance()->setSocket(shared);
  setSocket(shared);
  // The board's flag first: whoever sees the link connected sees it too.
  SetConnectFlag(true);
  mConnected.store(true);
  Pause(std::chrono::milliseconds(300));
}

void ZUNALinkManager::DisConnect(bool keepListening) {
  // The board's flag is cleared even when no client was connected.
  SetConnectFlag(false);
  if (mConnected.load()) {
    // Wakes the workers; the descriptor closes when the last of them lets go.
    if (const ZunaSocket client = Socket()) SockShutdown(client->get());
    // A worker that Peek reports as null is skipped.
    for (ZunaWorker* worker : {static_cast<ZunaWorker*>(RecvManager::Peek()), static_cast<ZunaWorker*>(SendManager::Peek())}) {
      if (worker != nullptr) worker->setSocket(nullptr);
    }
    // Records queued for the old connection are dropped, so none of them reaches the next camera.
    if (RecvManager* recv = RecvManager::Peek()) recv->clearBuffer();
    if (SendManager* send = SendManager::Peek()) send->clearBuffer();
  }
  setSocket(nullptr);
  ZunaServer::DisConnect(keepListening);
}

void ZUNALinkManager::inputRawMessage(const uint8_t* data, long length) {
  SendManager::Instance()->inputSendMessage(data, length);
}

void ZUNALinkManager::inputExtMessage(const eth_raw_data* record) {
  if (record == nullptr || record->length == 0) return;
  if (mFleet) {
    mFleet(record->data, record->length);
  } else {
    Neighbours::Get().FMSManagerInputZUNA_FMSData(record->data, record->length);
  }
}

void ZUNALinkManager::ServeClient() {
  RecvManager* recv = RecvManager::Instance();
  eth_raw_data record;
  while (!mStop.load() && recv->getInputData(&record) == 1) inputExtMessage(&record);
  const int errors = recv->getErrCount();
  // The limit is exceeded at the 30th error. keepListening true keeps the listening socket, so the
  // loop can accept the next camera.
  if (errors > kRecvErrorLimit) {
    DeviceDebug::Print(DeviceDebug::Yellow, "Can't Recv Error - Disconnect %d\n", errors);
    DisConnect(true);
  }
  Pause(std::chrono::milliseconds(50));
}
