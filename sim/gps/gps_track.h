// What the simulated GPS module reports over time: a start state (from the
// command line) and a JSON list of changes, each in force from its time on:
//   [{"at": 10, "speed": 60, "course": 90}, {"at": 30, "fix": false}, ...]
// Keys: "at" (seconds from the track's zero, required), "lat", "lon"
// (degrees), "speed" (km/h), "course" (degrees), "fix" (bool), "silent"
// (bool: the module sends nothing). Between changes the position moves with
// the speed and course.
#ifndef SIM_GPS_GPS_TRACK_H_
#define SIM_GPS_GPS_TRACK_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct GpsState {
  double latitude = 37.4011;   // degrees, south negative
  double longitude = 127.1086; // degrees, west negative
  double speedKmh = 0;
  double course = 0;
  bool fix = true;
  bool silent = false;
};

class GpsTrack {
 public:
  static constexpr size_t kMaxChanges = 10000;

  struct Change {
    double at = 0;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> speedKmh;
    std::optional<double> course;
    std::optional<bool> fix;
    std::optional<bool> silent;
  };

  explicit GpsTrack(const GpsState& start) : mStart(start) {}

  // Adds the changes of a JSON text; false (and why) when it is not such a
  // list.
  bool Parse(const std::string& text, std::string* error);
  // The state at t seconds (the position moved with speed and course).
  GpsState At(double seconds) const;

 private:
  GpsState mStart;
  std::vector<Change> mChanges;  // by time
};

#endif  // SIM_GPS_GPS_TRACK_H_
