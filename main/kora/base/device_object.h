// Base of every manager, device and helper object of kora7: a class name
// (which DeviceThread also uses as the thread name), create/destroy hooks and
// an owner's notification callback.
#ifndef MAIN_KORA_DEVICE_OBJECT_H_
#define MAIN_KORA_DEVICE_OBJECT_H_

#include <functional>
#include <string>

class DeviceObject {
 public:
  using NotifyCallback = std::function<void(int)>;

  DeviceObject();
  virtual ~DeviceObject();

  DeviceObject(const DeviceObject&) = default;
  DeviceObject& operator=(const DeviceObject&) = default;

  // Subclasses call their own OnCreate from their constructor; the base
  // constructors do not call the virtual.
  virtual int OnCreate();
  virtual void OnDestroy();

  // Stores a copy of `name`; a null name keeps the old one.
  void SetClassname(const char* name);
  const std::string& GetClassname() const { return mClassname; }

  // The owner's callback, called by devices with their state.
  void SetNotifyCallback(NotifyCallback callback) { mNotify = std::move(callback); }
  void Notify(int state) const {
    if (mNotify) mNotify(state);
  }

 private:
  std::string mClassname;
  NotifyCallback mNotify;
};

#endif  // MAIN_KORA_DEVICE_OBJECT_H_
