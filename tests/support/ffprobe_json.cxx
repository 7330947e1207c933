/*
 * Runs ffprobe through the shell, parses its JSON, and reads times and hex dumps out of the
 * report.
 */
#include "tests/support/ffprobe_json.h"

#include <sstream>

#include "tests/support/media_probe.h"

nlohmann::json FfprobeJson(const std::string& options, const std::string& path) {
  std::string output;
  // Only the path is quoted; options are passed to the shell as they stand.
  if (!RunTool("ffprobe -v error -of json " + options + " " + ShellQuoted(path), &output)) return nullptr;
  // Parses without exceptions. Output that is not JSON is discarded, and a null json is returned
  // instead.
  nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
  return report.is_discarded() ? nlohmann::json() : report;
}

double FfprobeSeconds(const nlohmann::json& value) {
  if (!value.is_string()) return -1;
  try {
    // A non-numeric string such as "N/A" makes stod throw, which gives -1.
    return std::stod(value.get<std::string>());
  } catch (const std::exception&) {
    return -1;
  }
}

std::string FfprobeBytes(const nlohmann::json& dump) {
  // "00000000: 0164 001f ffe1 0019 6764 001f acd9 4050  .d....gd....@P"
  std::string bytes;
  if (!dump.is_string()) return bytes;
  std::istringstream lines(dump.get<std::string>());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 10) continue;
    // The 40 characters after the "00000000: " offset hold up to 16 bytes in groups of four hex
    // digits. The ASCII column is left out. "0164 001f" gives 01 64 00 1f.
    const std::string hex = line.substr(10, 40);
    for (size_t i = 0; i + 1 < hex.size(); ++i) {
      if (hex[i] == ' ' || hex[i + 1] == ' ') continue;
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      ++i;
    }
  }
  return bytes;
}
