/*
 * Turns a JSON list of timed entries into a DriverTimeline and answers which state word and driver
 * id hold at a given second. Parse checks each entry in turn and stops at the first fault, with a
 * reason that names the entry's index. StateAt and IdAt then scan every entry, so each query costs
 * one pass over at most kMaxEntries entries.
 */
#include "sim/camera/driver_timeline.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "sim/common/frame_mark.h"

namespace {

// Accepts any JSON number that is finite and not negative, so both 2 and 2.5 are valid times.
bool Seconds(const nlohmann::json& value, double* out) {
  if (!value.is_number()) return false;
  const double seconds = value.get<double>();
  if (!std::isfinite(seconds) || seconds < 0) return false;
  *out = seconds;
  return true;
}

}  // namespace

std::optional<DriverTimeline> DriverTimeline::Parse(const std::string& text, std::string* error) {
  // The non-throwing parse: malformed text gives a discarded value instead of an exception, and
  // the check below catches it.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_array()) {
    *error = "the timeline is not a JSON list";
    return std::nullopt;
  }
  // The count is checked before any entry is built, so an oversized list is refused without
  // looking at its entries.
  if (document.size() > kMaxEntries) {
    *error = "the timeline has more than " + std::to_string(kMaxEntries) + " entries";
    return std::nullopt;
  }
  DriverTimeline timeline;
  for (size_t i = 0; i < document.size(); ++i) {
    const nlohmann::json& item = document[i];
    const std::string where = "entry " + std::to_string(i) + ": ";
    if (!item.is_object()) {
      *error = where + "not an object";
      return std::nullopt;
    }
    Entry entry;
    // An entry whose from equals its to is accepted but never holds, because StateAt and IdAt need
    // from <= t < to.
    if (!item.contains("from") || !Seconds(item["from"], &entry.from) || !item.contains("to") ||
        !Seconds(item["to"], &entry.to) || entry.to < entry.from) {
      *error = where + "\"from\" and \"to\" must be seconds, from <= to";
      return std::nullopt;
    }
    if (item.contains("state")) {
      const nlohmann::json& names = item["state"];
      if (!names.is_array()) {
        *error = where + "\"state\" must be a list of names";
        return std::nullopt;
      }
      for (const nlohmann::json& name : names) {
        // A name that is not a string maps to -1 and fails like an unknown name. Bits are ORed in,
        // so a repeated name costs nothing, and ["eyes_closed", "yawning"] (bits 1 and 3) gives
        // the word 0x000A.
        const int bit = name.is_string() ? FrameMark::BitOfName(name.get<std::string>()) : -1;
        if (bit < 0) {
          *error = where + "unknown state " + name.dump();
          return std::nullopt;
        }
        entry.state = static_cast<uint16_t>(entry.state | (1u << bit));
      }
    }
    if (item.contains("id")) {
      const nlohmann::json& id = item["id"];
      // An id written as 1.0 is a JSON float, so it fails is_number_integer and is refused.
      if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > 255) {
        *error = where + "\"id\" must be 0 to 255";
        return std::nullopt;
      }
      entry.id = static_cast<uint8_t>(id.get<long long>());
    }
    // Unknown keys are checked only after the known ones, so an entry with both a bad value and a
    // stray key reports the bad value.
    for (const auto& [key, value] : item.items()) {
      (void)value;
      if (key != "from" && key != "to" && key != "state" && key != "id") {
        *error = where + "unknown key \"" + key + "\"";
        return std::nullopt;
      }
    }
    timeline.mEntries.push_back(entry);
  }
  return timeline;
}

uint16_t DriverTimeline::StateAt(double seconds) const {
  uint16_t state = 0;
  for (const Entry& entry : mEntries) {
    // The interval is half-open: an entry for 2 to 4 covers t = 2 but not t = 4, so back-to-back
    // entries never both apply at their shared boundary.
    if (entry.from <= seconds && seconds < entry.to) state = static_cast<uint16_t>(state | entry.state);
  }
  return state;
}

uint8_t DriverTimeline::IdAt(double seconds) const {
  uint8_t id = 0;
  for (const Entry& entry : mEntries) {
    // A later entry overwrites an earlier one, so the last listed entry in force that names an id
    // wins. An id of 0 gives the same result as no id at all.
    if (entry.id && entry.from <= seconds && seconds < entry.to) id = *entry.id;
  }
  return id;
}
