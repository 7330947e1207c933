/*
 * Writes the gaze calibration as a JSON object holding one member, GAZE, and reads it back into a
 * zeroed record. Make and Parse use the same key names, so a text from Make parses back to the
 * same field values, apart from spare, which is never written and returns as 0.
 */
#include "main/kora/config/calib_gaze.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "main/kora/config/json_value.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr char kGaze[] = "GAZE";

}  // namespace

namespace CalibGazeJson {

bool Make(const calib_gaze& gaze, std::string& out) {
  // Copies: the packed fields cannot be bound to references.
  Json fields = Json::object();
  // MAGIC goes out as its signed 32-bit reinterpretation, so 0x80000000 is written as -2147483648.
  // Parse casts the int back to uint32_t, restoring 0x80000000.
  fields["MAGIC"] = static_cast<int32_t>(gaze.MAGIC);
  fields["FACE_DETECTED"] = bool{gaze.FACE_DETECTED};
  fields["MOUTH_DETECTED"] = bool{gaze.MOUTH_DETECTED};
  fields["YAW"] = int32_t{gaze.YAW};
  fields["PITCH"] = int32_t{gaze.PITCH};
  fields["MOUTH_RATIO"] = int32_t{gaze.MOUTH_RATIO};
  fields["IYAW"] = int32_t{gaze.IYAW};
  fields["IPITCH"] = int32_t{gaze.IPITCH};
  Json root = Json::object();
  root[kGaze] = std::move(fields);
  std::string text = root.dump();
  if (text.empty()) return false;
  out.swap(text);
  return true;
}

bool Parse(const std::string& text, calib_gaze* out) {
  if (out == nullptr) return false;
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  const Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return false;

  calib_gaze parsed;
  // Clearing every byte also drops the constructor's YAW 5 and MOUTH_RATIO 8, so an absent key
  // reads as 0.
  std::memset(static_cast<void*>(&parsed), 0, sizeof(parsed));
  const auto gaze = root.find(kGaze);
  if (gaze != root.end() && gaze->is_object()) {
    const Json& g = *gaze;
    parsed.MAGIC = static_cast<uint32_t>(GetValueTryInt(g, "MAGIC", 0));
    parsed.FACE_DETECTED = GetValueTryBool(g, "FACE_DETECTED", false);
    parsed.MOUTH_DETECTED = GetValueTryBool(g, "MOUTH_DETECTED", false);
    parsed.YAW = GetValueTryInt(g, "YAW", 0);
    parsed.PITCH = GetValueTryInt(g, "PITCH", 0);
    parsed.MOUTH_RATIO = GetValueTryInt(g, "MOUTH_RATIO", 0);
    parsed.IYAW = GetValueTryInt(g, "IYAW", 0);
    parsed.IPITCH = GetValueTryInt(g, "IPITCH", 0);
  }
  *out = parsed;
  return true;
}

}  // namespace CalibGazeJson
