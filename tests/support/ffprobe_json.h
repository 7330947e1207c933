// ffprobe's JSON report of a media file, for tests that check streams and
// packets of what the device wrote.
#ifndef TESTS_SUPPORT_FFPROBE_JSON_H_
#define TESTS_SUPPORT_FFPROBE_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

// `ffprobe -v error -of json <options> path`, parsed; null when ffprobe
// failed or wrote no JSON.
nlohmann::json FfprobeJson(const std::string& options, const std::string& path);
// A time of the report ("1.300000"); -1 when it holds none.
double FfprobeSeconds(const nlohmann::json& value);
// The bytes of a hex dump of the report (-show_data: "data", "extradata").
std::string FfprobeBytes(const nlohmann::json& dump);

#endif  // TESTS_SUPPORT_FFPROBE_JSON_H_
