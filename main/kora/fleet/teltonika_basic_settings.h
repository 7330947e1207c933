// TeltonikaBasicSettings: the basic settings the Teltonika unit reads
// (message 0x06, 223 payload bytes: the warnings' bits, sound, recording,
// the event-index switches, then a report of versions and face names) and
// writes (request 0x98: the same first 11 bytes, the flags byte and the
// five fill-outs). Built and applied field by field.
#ifndef MAIN_KORA_FLEET_TELTONIKA_BASIC_SETTINGS_H_
#define MAIN_KORA_FLEET_TELTONIKA_BASIC_SETTINGS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"

class TeltonikaBasicSettings {
 public:
  static constexpr size_t kReportPayload = 223;  // message 0x06
  static constexpr size_t kRequestPayload = 17;  // request 0x98
  static constexpr size_t kMaxFaceNames = 20;
  static constexpr size_t kFaceNameSize = 10;

  // What the report carries beyond the settings.
  struct Report {
    std::array<uint8_t, 3> version{};
    std::array<uint8_t, 2> micomVersion{};
    std::vector<std::string> faceNames;  // store order; the first 20 are sent
  };

  static std::array<uint8_t, kReportPayload> Build(const calib_conf& conf, const Report& report);
  // Applies a 0x98 payload (kRequestPayload bytes) to `conf`.
  static void Apply(const uint8_t* payload, calib_conf* conf);
};

#endif  // MAIN_KORA_FLEET_TELTONIKA_BASIC_SETTINGS_H_
