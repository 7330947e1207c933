/*
 * Keeps a copy of the class name, initially this file's name, and gives empty default create and
 * destroy hooks.
 */
#include "main/kora/base/device_object.h"

namespace {
constexpr char kClassName[] = "device_object.cxx";
}  // namespace

DeviceObject::DeviceObject() : mClassname(kClassName) {}

DeviceObject::~DeviceObject() = default;

int DeviceObject::OnCreate() {
  SetClassname(kClassName);
  return 0;
}

void DeviceObject::OnDestroy() {}

void DeviceObject::SetClassname(const char* name) {
  if (name != nullptr) mClassname = name;
}
