// The interlock daemon's device manager: owns the InterlockAPIINTERLOCK
// object and runs the master's cycle (an interlock-done cycle after each
// registration, a keep-alive every 50 passes) or the slave's (waiting for
// the interlock-done notification, then reading the table and locking).
#ifndef INTERLOCK_INTERLOCK_DEVICE_MANAGER_H_
#define INTERLOCK_INTERLOCK_DEVICE_MANAGER_H_

#include <atomic>
#include <memory>
#include <thread>

#include "interlock/common/interlock_component.h"
#include "interlock/common/interlock_thread.h"
#include "interlock/interlock_timings.h"

class InterlockAPIINTERLOCK;

class InterlockDeviceManager : public InterlockThread {
 public:
  // Model and device type from the InterlockManager.
  InterlockDeviceManager();
  InterlockDeviceManager(_model_type model, _device_type device, const InterlockTimings& timings);
  ~InterlockDeviceManager() override;

  int OnCreate() override { return 0; }
  void OnDestroy() override {}
  void Run() override;

  int interlock_init();
  // Creates the API object with the device and model type; 0 on failure.
  int setInterlockAPIHandle();
  // Null until setInterlockAPIHandle.
  InterlockAPIINTERLOCK* getInterlockAPIHandle() const { return mApiHandle.load(); }
  // Interlock-done cycles started so far (tests).
  int InformCycles() const { return mCycles.load(); }

 private:
  void MasterPass(int* passes);
  void SlavePass();
  // Joins the interlock-done cycle once it has ended and applies its outcome.
  void ReapInformCycle(bool wait);

  const bool mFromManager;
  _model_type mModel;
  _device_type mDevice;
  const InterlockTimings mTimings;
  std::unique_ptr<InterlockAPIINTERLOCK> mApi;
  std::atomic<InterlockAPIINTERLOCK*> mApiHandle{nullptr};
  // The one interlock-done cycle at a time.
  std::thread mInformCycle;
  std::atomic<bool> mInformCycleEnded{false};
  std::atomic<int> mCycles{0};
};

#endif  // INTERLOCK_INTERLOCK_DEVICE_MANAGER_H_
