#include "tests/support/ffprobe_json.h"

#include "tests/support/media_probe.h"

nlohmann::json FfprobeJson(const std::string& options, const std::string& path) {
  std::string output;
  if (!RunTool("ffprobe -v error -of json " + options + " " + ShellQuoted(path), &output)) return nullptr;
  nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
  return report.is_discarded() ? nlohmann::json() : report;
}

double FfprobeSeconds(const nlohmann::json& value) {
  if (!value.is_string()) return -1;
  try {
    return std::stod(value.get<std::string>());
  } catch (const std::exception&) {
    return -1;
  }
}
