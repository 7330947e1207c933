#include "main/kora/device/sys_update.h"

#include <unistd.h>

#include "main/kora/absent_neighbour.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "platform/path_root.h"

namespace {
constexpr char kDefaultPath[] = "/tmp";
constexpr char kZipName[] = "update.zip";
constexpr char kMcuName[] = "kora22.sparse";
constexpr char kVehicleName[] = "vehicleprofile.dat";
// Every mount of the card makes an updater for its look-up: said once per
// process.
std::atomic<bool> gFirmwareLookupLogged{false};
}  // namespace

SysUpdate::SysUpdate() : mPath(kDefaultPath) {}

SysUpdate::SysUpdate(const char* path) : mPath(path != nullptr ? path : kDefaultPath) {}

int SysUpdate::CheckUpdateFile(bool /*sd*/) {
  LogAbsentNeighbour(mAbsenceLogged, "sys_update", "firmware update check");
  return 0;
}

void SysUpdate::UpdateProcess() { LogAbsentNeighbour(mAbsenceLogged, "sys_update", "firmware update"); }

bool SysUpdate::Exists(const char* name) const {
  return access(PathRoot::Resolve(mPath + "/" + name).c_str(), F_OK) == 0;
}

bool SysUpdate::FindZip() { return Exists(kZipName); }

bool SysUpdate::FindMCU() { return Exists(kMcuName); }

bool SysUpdate::FindFirmware() {
  LogAbsentNeighbour(gFirmwareLookupLogged, "sys_update", "firmware package look-up");
  return false;
}

bool SysUpdate::FindVehicle() {
  const std::string path = mPath + "/" + kVehicleName;
  DeviceDebug::Print(DeviceDebug::White, "vehicle path File path %s\n%s\n", path.c_str(), "");
  const int32_t configured = calib_conf::kConfiguredBits;
  if ((ConfigManager::Instance()->GetCalibMagic() & configured) == configured) return false;
  return Exists(kVehicleName);
}
