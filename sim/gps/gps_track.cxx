/*
 * Reads a track as a JSON list of timed changes and computes the GPS state at any second by
 * replaying them. Parse checks each entry's fields and ranges, keeps the fields present as
 * optionals, and sorts the changes by time. At starts from the start state and moves it along its
 * course between changes. It applies each change whose time has come.
 */
#include "sim/gps/gps_track.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

constexpr double kEarthRadius = 6371000.0;  // metres
constexpr double kPi = 3.14159265358979323846;

// An absent key is accepted and leaves the optional empty. A present key must be a finite number
// within low and high, or the error names the key and range and parsing stops.
bool Number(const nlohmann::json& entry, const char* key, double low, double high, std::optional<double>* out,
            std::string* error) {
  if (!entry.contains(key)) return true;
  const nlohmann::json& value = entry[key];
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < low ||
      value.get<double>() > high) {
    *error = std::string("\"") + key + "\" must be a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  *out = value.get<double>();
  return true;
}

// Booleans follow the same rule: an absent key is fine, and a present one must be true or false.
bool Flag(const nlohmann::json& entry, const char* key, std::optional<bool>* out, std::string* error) {
  if (!entry.contains(key)) return true;
  if (!entry[key].is_boolean()) {
    *error = std::string("\"") + key + "\" must be true or false";
    return false;
  }
  *out = entry[key].get<bool>();
  return true;
}

// Moves `state` for `seconds` along its course at its speed.
void Move(GpsState& state, double seconds) {
  // Zero speed or no elapsed time leaves the position unchanged.
  if (state.speedKmh <= 0 || seconds <= 0) return;
  // The state moves as on a sphere. For example, 36 km/h for 10 s is 100 m, and on course 90 all
  // of it goes to longitude, scaled by the cosine of the latitude.
  const double distance = state.speedKmh / 3.6 * seconds;
  const double bearing = state.course * kPi / 180;
  const double dLat = distance * std::cos(bearing) / kEarthRadius;
  const double dLon = distance * std::sin(bearing) / (kEarthRadius * std::cos(state.latitude * kPi / 180));
  // Latitude is clamped to plus or minus 89.9, so the cosine in the longitude step stays above
  // zero; longitude wraps once into -180 to 180.
  state.latitude = std::clamp(state.latitude + dLat * 180 / kPi, -89.9, 89.9);
  state.longitude += dLon * 180 / kPi;
  if (state.longitude > 180) state.longitude -= 360;
  if (state.longitude < -180) state.longitude += 360;
}

}  // namespace

bool GpsTrack::Parse(const std::string& text, std::string* error) {
  // Parsing runs without exceptions: malformed text gives a discarded value and is reported like
  // any non-list.
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    *error = "not a JSON list";
    return false;
  }
  // kMaxChanges bounds the list before any entry is read.
  if (list.size() > kMaxChanges) {
    *error = "more than " + std::to_string(kMaxChanges) + " changes";
    return false;
  }
  for (const nlohmann::json& entry : list) {
    if (!entry.is_object()) {
      *error = "every change is an object";
      return false;
    }
    Change change;
    std::optional<double> at;
    // "at" is the only required field, from 0 to 1e7 seconds. Every other field is optional, and a
    // change leaves the state's matching value alone when the field is absent.
    if (!Number(entry, "at", 0, 1e7, &at, error)) return false;
    if (!at) {
      *error = "every change needs \"at\"";
      return false;
    }
    change.at = *at;
    if (!Number(entry, "lat", -90, 90, &change.latitude, error) ||
        !Number(entry, "lon", -180, 180, &change.longitude, error) ||
        !Number(entry, "speed", 0, 400, &change.speedKmh, error) ||
        !Number(entry, "course", 0, 360, &change.course, error) || !Flag(entry, "fix", &change.fix, error) ||
        !Flag(entry, "silent", &change.silent, error)) {
      return false;
    }
    mChanges.push_back(change);
  }
  // stable_sort keeps changes with equal times in file order, so where two set the same field, the
  // later one wins.
  std::stable_sort(mChanges.begin(), mChanges.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  return true;
}

GpsState GpsTrack::At(double seconds) const {
  GpsState state = mStart;
  double now = 0;
  // Changes apply in time order up to `seconds`, including one whose time equals it. Between
  // changes the state moves with the speed and course in force: with changes at 0 and 10 and a
  // query at 15, it moves 10 s on the first change's settings and 5 s on the second's.
  for (const Change& change : mChanges) {
    if (change.at > seconds) break;
    Move(state, change.at - now);
    now = change.at;
    // A latitude or longitude given in a change replaces the moved position rather than adding to
    // it.
    if (change.latitude) state.latitude = *change.latitude;
    if (change.longitude) state.longitude = *change.longitude;
    if (change.speedKmh) state.speedKmh = *change.speedKmh;
    if (change.course) state.course = *change.course;
    if (change.fix) state.fix = *change.fix;
    if (change.silent) state.silent = *change.silent;
  }
  Move(state, seconds - now);
  return state;
}
