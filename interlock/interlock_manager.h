// The interlock daemon's root thread: keeps the model and device type it was
// started with and starts the device manager and the server.
#ifndef INTERLOCK_INTERLOCK_MANAGER_H_
#define INTERLOCK_INTERLOCK_MANAGER_H_

#include "interlock/common/interlock_component.h"
#include "interlock/common/interlock_thread.h"

class InterlockManager : public InterlockThread {
 public:
  static constexpr _model_type kDefaultModel = 2;
  static constexpr _device_type kDefaultDevice = interlock::kMasterDevice;

  InterlockManager() : InterlockManager(kDefaultModel, kDefaultDevice) {}
  InterlockManager(_model_type model, _device_type device) : mModel(model), mDevice(device) {}
  ~InterlockManager() override { StopUntilExit(); }

  // Starts the thread.
  int OnCreate() override { return Start(0, 0); }
  void OnDestroy() override {}
  // Starts the device manager, then the server; then the thread ends.
  void Run() override;

  _model_type getModelType() const { return mModel; }
  _device_type getDeviceType() const { return mDevice; }

 private:
  const _model_type mModel;
  const _device_type mDevice;
};

#endif  // INTERLOCK_INTERLOCK_MANAGER_H_
