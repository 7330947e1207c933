/*
 * Creates the API object with a model and device type: the default constructor reads them from the
 * InterlockManager singleton, the other takes them as given. Run then repeats a pass and a sleep
 * until stopped. On the master, a pass starts an interlock-done cycle on a side thread and sends a
 * keep-alive every keepalivePasses passes. On the slave, a pass waits for the done notification,
 * reads the table and sets the system lock. A cycle's outcome is applied by FinishInformCycle only
 * after its thread is joined.
 */
#include "interlock/interlock_device_manager.h"

#include <cstdlib>
#include <new>

#include "interlock/common/interlock_log.h"
#include "interlock/interlock_api_interlock.h"
#include "interlock/interlock_manager.h"
#include "main/kora/base/singleton.h"

namespace {
constexpr unsigned kReadTableRetryMs = 1000;
}  // namespace

InterlockDeviceManager::InterlockDeviceManager()
    : mFromManager(true), mModel(InterlockManager::kDefaultModel), mDevice(InterlockManager::kDefaultDevice) {}

InterlockDeviceManager::InterlockDeviceManager(_model_type model, _device_type device,
                                               const InterlockTimings& timings)
    : mFromManager(false), mModel(model), mDevice(device), mTimings(timings) {}

InterlockDeviceManager::~InterlockDeviceManager() {
  // The cycle thread uses mApi, so it must be joined here, before the members are destroyed.
  StopUntilExit();
  ReapInformCycle(true);
}

int InterlockDeviceManager::setInterlockAPIHandle() {
  // If the singleton cannot be peeked, the default model and device type stay.
  if (mFromManager) {
    if (InterlockManager* manager = Singleton<InterlockManager>::Peek()) {
      mModel = manager->getModelType();
      mDevice = manager->getDeviceType();
    }
  }
  mApi.reset(new (std::nothrow) InterlockAPIINTERLOCK(mTimings));
  if (!mApi) return 0;
  mApi->setDevType(mDevice);
  mApi->setModelType(mModel);
  // The handle is published only after the object is configured, so other threads never see a
  // half-set object.
  mApiHandle.store(mApi.get());
  return 1;
}

int InterlockDeviceManager::interlock_init() {
  if (setInterlockAPIHandle() != 1) {
    InterlockLog::Print("setInterlockAPIHandle Fail!!\n");
    std::exit(0);
  }
  return 1;
}

void InterlockDeviceManager::Run() {
  if (getInterlockAPIHandle() == nullptr) interlock_init();
  int passes = 0;
  while (!IsStopping()) {
    if (mDevice == interlock::kMasterDevice) {
      MasterPass(&passes);
    } else {
      SlavePass();
    }
    Sleep(static_cast<unsigned>(mTimings.pass.count()));
  }
}

void InterlockDeviceManager::ReapInformCycle(bool wait) {
  // With `wait` false, this returns while the cycle is still running; the destructor passes true
  // and blocks until it ends.
  if (!mInformCycle.joinable() || (!wait && !mInformCycleEnded.load())) return;
  mInformCycle.join();
  mApi->FinishInformCycle();
}

void InterlockDeviceManager::MasterPass(int* passes) {
  ReapInformCycle(false);
  // One interlock-done cycle at a time; the next, if one is due, starts
  // after this one has ended.
  if (!mInformCycle.joinable() && !mApi->getInformFlag()) {
    mInformCycleEnded.store(false);
    ++mCycles;
    mInformCycle = std::thread([this] {
      mApi->Interlock_Req_Inform_InterlockDone();
      mInformCycleEnded.store(true);
    });
    mApi->WaitForInform();
    // Reaping again here applies a cycle that ended during the wait in this same pass.
    ReapInformCycle(false);
  }
  // With keepalivePasses at 50, for example, the counter goes 1..50, the 50th pass sends the
  // keep-alive, and the counter resets to 0.
  if (++*passes >= mTimings.keepalivePasses) {
    mApi->Interlock_Req_Check_Keepalive();
    *passes = 0;
  }
}

void InterlockDeviceManager::SlavePass() {
  // Once the system lock is set, slave passes do nothing.
  if (mApi->getInterlockSystem_Lock()) return;
  InterlockLog::Print("SLAVE : SYSTEM PREPARING !!!!!!\n");
  if (!mApi->WaitForInterlockDone() || !mApi->getInformInterlockDone()) return;
  while (!IsStopping() && mApi->Interlock_Req_Read_InterlockTable() != 0) Sleep(kReadTableRetryMs);
  mApi->setInterlockSystem_Lock(true);
}
