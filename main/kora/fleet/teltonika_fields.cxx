/*
 * Helpers for the Teltonika event fields: speed in the chosen unit, positions scaled to integers,
 * and the driver's name from the shared board and face-ID store.
 */
#include "main/kora/fleet/teltonika_fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace teltonika_fields {

namespace {
constexpr double kMilesPerKilometre = 0.621371;
constexpr int kUnitMph = 1;
}  // namespace

uint8_t Speed(unsigned kmh, int unit) {
  // e.g. 100 km/h in unit 1 gives round(62.14) = 62; 500 km/h gives 311, held at 255.
  const double value = unit == kUnitMph ? std::round(kmh * kMilesPerKilometre) : static_cast<double>(kmh);
  return static_cast<uint8_t>(std::min(value, 255.0));
}

int32_t ScaledDegrees(double degrees) {
  const double v = std::trunc(degrees * 10000.0);
  // NaN, infinities and out-of-range products give 0; 37.56789 gives 375678.
  if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) return 0;
  return static_cast<int32_t>(v);
}

std::string FaceMatchName() {
  unsigned char name[SharedData::kNameSize] = {};
  int length = 0;
  if (SharedData* board = SharedManager::Board()) board->GetCurrentFaceMatchName(name, length);
  // Without a board the buffer stays zeroed and the name is empty; strnlen stops at the buffer's
  // end when no zero is found.
  return std::string(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), sizeof(name)));
}

bool FaceIdsStored() { return FaceIDManager::Instance()->GetFaceIDSize() > 0; }

}  // namespace teltonika_fields
