/*
 * Keeps one reference-counted descriptor of the vexar node for the whole process. Module_Open
 * opens it for the first user and counts each later one, and Module_Close closes it with the last.
 * The request wrappers use whatever descriptor is open at the time of the call.
 */
#include "main/kora/device/vexar_module.h"

#include <fcntl.h>

#include <cstdio>
#include <mutex>

#include "main/kora/base/device_string.h"
#include "platform/device_nodes.h"

namespace {

constexpr char kModuleName[] = "vexar";

struct Module {
  std::mutex mutex;  // guards open and close; requests only read the descriptor
  int fd = -1;
  int users = 0;
};

Module& TheModule() {
  static Module* module = new Module();  // never destroyed: managers close it at exit
  return *module;
}

}  // namespace

int Module_Open() {
  Module& module = TheModule();
  std::lock_guard<std::mutex> lock(module.mutex);
  if (module.fd >= 0) {
    ++module.users;
    return 0;
  }
  DeviceString path;
  path.Format("/dev/%s", kModuleName);
  const int fd = DeviceNodes::Open(path.c_str(), O_RDWR);
  // A failed open leaves the count unchanged, so a caller pairs Module_Close only with a
  // successful open.
  if (fd < 0) {
    std::printf("[VEXAR] OPEN(%s) FAILED!", path.c_str());
    std::fflush(stdout);
    return -1;
  }
  module.fd = fd;
  module.users = 1;
  return 0;
}

void Module_Close() {
  Module& module = TheModule();
  std::lock_guard<std::mutex> lock(module.mutex);
  if (module.fd < 0) return;
  if (--module.users > 0) return;
  DeviceNodes::Close(module.fd);
  module.fd = -1;
  module.users = 0;
}

int Vexar_IOCTL(unsigned int request, void* arg) {
  Module& module = TheModule();
  int fd;
  {
    std::lock_guard<std::mutex> lock(module.mutex);
    // Only the read of the descriptor is locked; the ioctl itself runs outside the lock.
    fd = module.fd;
  }
  if (fd < 0) return -1;
  return DeviceNodes::Ioctl(fd, request, arg);
}

uint32_t Vexar_I2C_READ8(uint32_t bus, uint32_t address, uint32_t reg) {
  struct Vexar_I2C_READ8 record = {bus, address, reg, 0};
  // A failed request returns 0, the same value as a register holding 0.
  if (Vexar_IOCTL(VEXAR_IOC_I2C_READ8, &record) < 0) return 0;
  return record.value;
}
