/*
 * Emulates amixer's simple-control commands over a tab-separated file of control keys and values
 * under the root. AmixerTool skips leading options and loads the whole state. For sset/set it
 * stores the new value and saves the full map back before showing it; sget/get only show a control
 * that was set before. Keys are normalised by ControlKey to "Name,index", so "Master" and
 * "Master,0" are one control. Values are stored as given and are mapped to a 0-63 volume range
 * only when shown.
 */
#include "sim/executor/amixer_tool.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr char kStatePath[] = "/.board/mixer";
constexpr int kVolumeMax = 63;

using MixerState = std::map<std::string, std::string>;  // "Name,index" -> value

MixerState Load(const std::string& root) {
  MixerState state;
  std::ifstream in(root + kStatePath);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    // Lines without a tab are dropped, and the first tab splits the line, so a value may itself
    // contain tabs. A repeated key keeps its last value.
    if (tab != std::string::npos) state[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return state;
}

bool Save(const std::string& root, const MixerState& state) {
  // The whole file is rewritten from the map, so its lines come out in key order.
  std::ofstream out(root + kStatePath, std::ios::trunc);
  for (const auto& [control, value] : state) out << control << '\t' << value << '\n';
  return static_cast<bool>(out);
}

// "Headphone,0" or "Headphone" -> "Headphone,0"; the name as amixer shows it.
std::string ControlKey(const std::string& spec, std::string* name, int* index) {
  const size_t comma = spec.rfind(',');
  *name = spec;
  *index = 0;
  // Only an all-digit suffix after the last comma counts as an index; "A,b" stays a name with
  // index 0 and becomes the key "A,b,0".
  if (comma != std::string::npos && comma + 1 < spec.size() &&
      spec.find_first_not_of("0123456789", comma + 1) == std::string::npos) {
    *name = spec.substr(0, comma);
    *index = std::atoi(spec.c_str() + comma + 1);
  }
  return *name + "," + std::to_string(*index);
}

// A volume value: "40" (raw) or "80%"; -1 when it is neither.
int RawVolume(const std::string& value) {
  if (value.empty()) return -1;
  const bool percent = value.back() == '%';
  const std::string digits = percent ? value.substr(0, value.size() - 1) : value;
  // More than four digits, or any other character, is not a volume, so such a value is shown as a
  // switch.
  if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  int number = std::atoi(digits.c_str());
  // Percent is rounded to the nearest raw step: 80% gives (80*63+50)/100 = 50. Raw values above 63
  // are clamped.
  if (percent) number = (number * kVolumeMax + 50) / 100;
  return number > kVolumeMax ? kVolumeMax : number;
}

void Show(const std::string& name, int index, const std::string& value) {
  std::printf("Simple mixer control '%s',%d\n", name.c_str(), index);
  const int raw = RawVolume(value);
  if (raw >= 0) {
    std::printf("  Capabilities: pvolume pvolume-joined\n");
    std::printf("  Playback channels: Mono\n");
    std::printf("  Limits: Playback 0 - %d\n", kVolumeMax);
    // The raw value maps back to percent with rounding: raw 50 gives (5000+31)/63 = 79, so a
    // control set to 80% shows 79%.
    std::printf("  Mono: Playback %d [%d%%]\n", raw, (raw * 100 + kVolumeMax / 2) / kVolumeMax);
    return;
  }
  // Any value that is not a volume is shown as a switch, and only on, unmute and cap read as on.
  const bool on = value == "on" || value == "unmute" || value == "cap";
  std::printf("  Capabilities: pswitch pswitch-joined\n");
  std::printf("  Playback channels: Mono\n");
  std::printf("  Mono: Playback [%s]\n", on ? "on" : "off");
}

}  // namespace

int AmixerTool(const ToolCall& call) {
  const auto& args = call.args;
  size_t i = 0;
  bool quiet = false;
  // Options before the command: -c CARD, -D DEVICE take a value.
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    // Any other argument starting with a dash is skipped on its own. A lone "-" is not an option
    // and becomes the command.
    if (args[i] == "-q" || args[i] == "--quiet") {
      quiet = true;
    } else if (args[i] == "-c" || args[i] == "-D") {
      ++i;
    }
    ++i;
  }
  // With no command nothing is printed, and the call succeeds.
  if (i >= args.size()) return 0;
  const std::string command = args[i++];
  MixerState state = Load(call.root);

  if (command == "scontrols") {
    for (const auto& entry : state) {
      std::string name;
      int index = 0;
      ControlKey(entry.first, &name, &index);
      std::printf("Simple mixer control '%s',%d\n", name.c_str(), index);
    }
    return 0;
  }
  if (command == "sset" || command == "set" || command == "sget" || command == "get") {
    if (i >= args.size()) {
      std::fprintf(stderr, "Specify simple control identifier\n");
      return 1;
    }
    std::string name;
    int index = 0;
    const std::string key = ControlKey(args[i++], &name, &index);
    const bool setting = command == "sset" || command == "set";
    if (setting) {
      if (i >= args.size()) {
        std::fprintf(stderr, "Specify what you want to set...\n");
        return 1;
      }
      std::string value = args[i];
      // toggle compares against "on" only, so an unset control or one set to "unmute" becomes
      // "on".
      if (value == "toggle") value = state[key] == "on" ? "off" : "on";
      state[key] = value;
      if (!Save(call.root, state)) {
        std::fprintf(stderr, "amixer: cannot keep the mixer state\n");
        return 1;
      }
    } else if (state.count(key) == 0) {
      // Only set creates controls, so a get on a control never set fails here.
      std::fprintf(stderr, "amixer: Unable to find simple control '%s',%d\n\n", name.c_str(), index);
      return 1;
    }
    // The key is present at this point, either from the set or from the count check, so state[key]
    // adds no entry.
    if (!quiet) Show(name, index, state[key]);
    return 0;
  }
  // Unknown commands print nothing and succeed.
  return 0;
}
