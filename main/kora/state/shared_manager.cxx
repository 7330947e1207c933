/*
 * Owns the named shared-memory board. Construction clears any leftover object under the name. Init
 * creates the object create-only, sizes it to SharedData, maps it read-write and builds SharedData
 * in the mapping. Destruction removes the name again. The static Board looks the manager up
 * through Singleton without creating it, so callers get null until Init has succeeded.
 */
#include "main/kora/state/shared_manager.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <cstring>
#include <new>

#include "main/kora/base/device_debug.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/base/singleton.h"
#include "platform/path_root.h"

namespace bip = boost::interprocess;

namespace {
constexpr char kSourceName[] = "shared_manager.cxx";
}  // namespace

SharedManager::SharedManager() : mName(PathRoot::ObjectName(kObjectName)) {
  // Removing first lets the create-only open in Init succeed when an earlier run left the object
  // behind.
  bip::shared_memory_object::remove(mName.c_str());
}

SharedManager::~SharedManager() { bip::shared_memory_object::remove(mName.c_str()); }

SharedData* SharedManager::Board() {
  SharedManager* manager = Singleton<SharedManager>::Peek();
  return manager != nullptr ? manager->GetMemory() : nullptr;
}

bool SharedManager::Init() {
  if (mData != nullptr) return true;
  try {
    bip::permissions permissions;
    permissions.set_permissions(kMode);
    auto object = std::make_unique<bip::shared_memory_object>(bip::create_only, mName.c_str(), bip::read_write,
                                                              permissions);
    object->truncate(sizeof(SharedData));
    auto region = std::make_unique<bip::mapped_region>(*object, bip::read_write, 0, sizeof(SharedData));
    mData = new (region->get_address()) SharedData();
    // Ownership moves to the members only after every step has succeeded, so a throw leaves mData
    // null and a later Init tries again.
    mObject = std::move(object);
    mRegion = std::move(region);
  } catch (const bip::interprocess_exception& error) {
    const int code = error.get_native_error();
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "[ERR][%s:%d] shared state board \"%s\": %s%s\n", kSourceName, __LINE__, mName.c_str(),
                       code != 0 ? std::strerror(code) : error.what(), "");
    return false;
  }
  DeviceDebug::Print(DeviceDebug::White, "shared state board \"%s\" (%zu bytes)%s\n", mName.c_str(),
                     sizeof(SharedData), "");
  return true;
}
