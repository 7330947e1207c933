// SubtitleCollector: the driving data that goes with the front camera's
// video as the recordings' subtitle text: model, version, serial number,
// speed, G-sensor, GPS, driver, the monitoring results and the head angles,
// one JSON object read from the shared state board, the settings and the
// face-ID store. The encode stage's collector thread (CodecManager, every
// 33 ms) builds it through Neighbours::SubtitleCollectorBuild; the MP4
// writer stores it about ten times a second.
//
// The text is laid out as the recordings always carried it: four-space
// indents, one member per line, "KEY" : value, keys in a fixed order.
// It stays well within the writer's subtitle buffer (kTextSize).
#ifndef MAIN_KORA_RECORD_SUBTITLE_COLLECTOR_H_
#define MAIN_KORA_RECORD_SUBTITLE_COLLECTOR_H_

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "main/kora/record/driving_data_sources.h"

class SubtitleCollector {
 public:
  // The MP4 writer's subtitle buffer: a text never reaches it.
  static constexpr size_t kTextSize = 1028;
  // Speed in mph for a speed type other than 0 (km/h).
  static constexpr double kMilesPerKilometre = 0.621371;

  explicit SubtitleCollector(const DrivingDataSources& sources) : mSources(sources) {}

  // The object of the moment; null without a board.
  nlohmann::ordered_json Collect() const;
  // Its text; empty without a board.
  std::string Build() const;
  // With the process's own sources: what the collector thread runs.
  static void Build(std::string& text);

  // An object's text in the recordings' layout.
  static std::string Write(const nlohmann::ordered_json& value);

 private:
  DrivingDataSources mSources;
};

#endif  // MAIN_KORA_RECORD_SUBTITLE_COLLECTOR_H_
