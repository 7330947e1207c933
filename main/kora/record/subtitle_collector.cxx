/*
 * Builds the driving-data subtitle text. Collect gathers the model, version, serial, speed,
 * G-sensor, GPS, driver, PSR, PFID and head-pose values from the shared board and the
 * configuration into an ordered JSON object. Write prints that object in a fixed indented layout.
 * Build gives an empty string when there is no board, and the static Build runs the same on the
 * process's sources.
 */
#include "main/kora/record/subtitle_collector.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "main/kora/config/calib_gaze.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/version.h"

namespace {

// Any id other than 1 or 2, 0 included, falls to the last name.
const char* ModelName(int cameraId) {
  switch (cameraId) {
    case 1:
      return "KORA7";
    case 2:
      return "KORA7SE";
    default:
      return "KORA22";
  }
}

// A scalar as JSON writes it; bytes that are not UTF-8 (a driver name is
// 20 bytes of whatever the store holds) become U+FFFD, everything beyond
// ASCII an escape, so the text is plain ASCII.
std::string Scalar(const nlohmann::ordered_json& value) {
  // With ensure_ascii true and the replace handler, dump substitutes bad UTF-8 instead of
  // throwing.
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Only objects are laid out over several lines, with members 4 spaces deeper per level. The top
// level's members sit at 4 spaces and its closing brace at 0; GSENSOR's members sit at 8 and its
// brace at 4. Arrays and scalars go on one line through Scalar.
void WriteValue(const nlohmann::ordered_json& value, int depth, std::string& out) {
  if (!value.is_object()) {
    out += Scalar(value);
    return;
  }
  const std::string indent(static_cast<size_t>(4 * (depth + 1)), ' ');
  out += "{\n";
  bool first = true;
  // ordered_json keeps insertion order, so the keys come out in the order Collect inserted them.
  for (const auto& member : value.items()) {
    if (!first) out += ",\n";
    first = false;
    // Keys also go through Scalar, so they are quoted and escaped.
    out += indent + Scalar(member.key()) + " : ";
    WriteValue(member.value(), depth + 1, out);
  }
  out += "\n" + std::string(static_cast<size_t>(4 * depth), ' ') + "}";
}

}  // namespace

nlohmann::ordered_json SubtitleCollector::Collect() const {
  SharedData* board = mSources.board();
  // A null result tells Build there is no board.
  if (board == nullptr) return nullptr;
  ConfigManager* config = mSources.config();
  const calib_conf* conf = config != nullptr ? config->GetCalibConf() : nullptr;
  // Without a configuration the speed type and the signal both fall back to 0.
  const int speedType = conf != nullptr ? conf->Speed.Type : 0;

  nlohmann::ordered_json text;
  text["MODEL"] = ModelName(board->CameraID.load());
  text["VERSION"] = KORA_VERSION;
  text["SERIAL"] = mSources.Serial();
  text["SPEEDUNIT"] = speedType;
  text["SPEEDSOURCE"] = conf != nullptr ? conf->Speed.Signal : 0;
  const unsigned speed = board->GetSpeed();
  // A non-zero speed type converts the board's speed with kMilesPerKilometre and rounds it to the
  // nearest whole number; type 0 writes it unchanged.
  if (speedType != 0) {
    text["SPEED"] = std::llround(speed * kMilesPerKilometre);
  } else {
    text["SPEED"] = speed;
  }
  int x = 0;
  int y = 0;
  int z = 0;
  board->GetGsensor(x, y, z);
  text["GSENSOR"] = {{"X", x}, {"Y", y}, {"Z", z}};
  double latitude = 0;
  double longitude = 0;
  board->GetLaLongitude(latitude, longitude);
  text["GPS"] = {{"FIX", board->GpsValid.load() ? 1 : 0}, {"LA", latitude}, {"LO", longitude}};
  std::string driver;
  // DRIVER is present only when Driver succeeds, so readers must allow for its absence.
  if (mSources.Driver(driver)) text["DRIVER"] = driver;
  TagPSRResult psr{};
  board->GetPsr(psr);
  // Only the first word of the PSR result is written.
  text["PSR"] = psr.word[0];
  text["PFID"] = board->GetPfid();
  face_info_t face{};
  // CPITCH, CYAW and CROLL come from words 3 to 5 of the raw face record.
  board->GetPfidRaw(face);
  const calib_gaze* gaze = config != nullptr ? config->GetCalibGaze() : nullptr;
  text["ALGO"] = {{"YAW", board->PoseYaw.load()},
                  {"PITCH", board->PosePitch.load()},
                  {"LYAW", board->PoseRawYaw.load()},
                  {"LPITCH", board->PoseRawPitch.load()},
                  {"CPITCH", face.word[3]},
                  {"CYAW", face.word[4]},
                  {"CROLL", face.word[5]},
                  {"IYAW", gaze != nullptr ? gaze->IYAW : 0},
                  {"IPITCH", gaze != nullptr ? gaze->IPITCH : 0}};
  return text;
}

std::string SubtitleCollector::Build() const {
  const nlohmann::ordered_json text = Collect();
  // No board gives an empty string rather than the text "null".
  return text.is_null() ? std::string() : Write(text);
}

void SubtitleCollector::Build(std::string& text) { text = SubtitleCollector(DrivingDataSources::Process()).Build(); }

std::string SubtitleCollector::Write(const nlohmann::ordered_json& value) {
  std::string out;
  WriteValue(value, 0, out);
  return out;
}
