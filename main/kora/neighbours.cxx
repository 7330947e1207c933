#include "main/kora/neighbours.h"

#include <atomic>

#include "main/kora/tfms_file_manager.h"
#include "main/kora/vidori_manager.h"

namespace {
std::atomic<Neighbours*> gBound{nullptr};

Neighbours& Device() {
  // Never destroyed: threads may still call through it while the process
  // ends.
  static Neighbours* const device = new Neighbours();
  return *device;
}
}  // namespace

Neighbours& Neighbours::Get() {
  Neighbours* bound = gBound.load(std::memory_order_acquire);
  return bound != nullptr ? *bound : Device();
}

Neighbours* Neighbours::Bind(Neighbours* neighbours) { return gBound.exchange(neighbours, std::memory_order_acq_rel); }

int Neighbours::RecordManagerSend(__record_msgid_type id, void* p1, void* p2, void* p3, void* p4) {
  return RecordManager::Instance()->Send(id, p1, p2, p3, p4);
}

// The recorder has no thread yet: nothing writes to the card.
void Neighbours::RecordManagerStop() {}

void Neighbours::FMSManagerSnapshot(SANPSHOT_TYPE kind, bool immediate) { FMSManager::Snapshot(kind, immediate); }

void Neighbours::FMSManagerSnapshotSD(SANPSHOT_TYPE kind) { FMSManager::SnapshotSD(kind); }

void Neighbours::VidoriManagerMakeSnapshot(int kind) { VidoriManager::Instance()->makeSnapshot(kind); }

int Neighbours::VidoriManagerStatusNotify() { return VidoriManager::Instance()->statusNotify(); }

void Neighbours::TFMSFileManagerWitreEvtInfo(int kind, unsigned long long timeMs) {
  TFMSFileManager::WitreEvtInfo(kind, timeMs);
}

// No fleet back-end thread is created yet; the entry objects above hold
// nothing that needs an orderly end.
void Neighbours::FleetBackEndDelete(int /*fmsFormat*/) {}

// The CAN package and the serial micro-controller links are not built:
// there is no transmitter, super-capacitor switch, watchdog or factory test
// to act on.
void Neighbours::MpkgTxStart(bool /*enable*/) {}
void Neighbours::MpkgSuperCapOff(int /*milliseconds*/) {}
void Neighbours::SerialMicomStopWatchdog() {}
void Neighbours::ManufactureDelete() {}

// The device manager has no thread yet.
void Neighbours::DeviceManagerStop() {}

// The web command server and the network manager have no socket or thread
// yet.
void Neighbours::DataManagerDeInit() {}
void Neighbours::NetworkManagerStopZUNARec() {}
void Neighbours::NetworkManagerStop() {}
