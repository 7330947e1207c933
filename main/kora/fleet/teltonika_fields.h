// The fields the Teltonika back-end's event report and event index share:
// the speed in the unit the settings choose, a position in 1/10000 degree,
// the driver's face-match name from the shared state board.
#ifndef MAIN_KORA_FLEET_TELTONIKA_FIELDS_H_
#define MAIN_KORA_FLEET_TELTONIKA_FIELDS_H_

#include <cstdint>
#include <string>

namespace teltonika_fields {

// km/h as sent: with unit 1 (mph) speed × 0.621371 rounded, else km/h;
// held to 0..255.
uint8_t Speed(unsigned kmh, int unit);
// Degrees × 10000 truncated to an integer (a value no int32 holds: 0).
int32_t ScaledDegrees(double degrees);
// The current face-match name of the board (at most 20 characters).
std::string FaceMatchName();
// Whether face IDs are stored.
bool FaceIdsStored();

}  // namespace teltonika_fields

#endif  // MAIN_KORA_FLEET_TELTONIKA_FIELDS_H_
