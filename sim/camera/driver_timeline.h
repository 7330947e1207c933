// What the simulated driver does over time, for the frame mark: a JSON list
//   [{"from": 2, "to": 4, "state": ["eyes_closed"], "id": 1}, ...]
// Times are seconds from the timeline's zero; an entry holds for
// from <= t < to. Overlapping entries OR their states; the driver id is the
// one of the last listed entry in force that names an id (0 otherwise).
// State names are those of FrameMark; an unknown name refuses the timeline.
#ifndef SIM_CAMERA_DRIVER_TIMELINE_H_
#define SIM_CAMERA_DRIVER_TIMELINE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DriverTimeline {
 public:
  static constexpr size_t kMaxEntries = 10000;

  struct Entry {
    double from = 0;
    double to = 0;
    uint16_t state = 0;
    std::optional<uint8_t> id;
  };

  // The timeline of a JSON text; nothing (and a reason in `error`) when the
  // text is not such a list.
  static std::optional<DriverTimeline> Parse(const std::string& text, std::string* error);

  // The state word and driver id at t seconds.
  uint16_t StateAt(double seconds) const;
  uint8_t IdAt(double seconds) const;
  size_t size() const { return mEntries.size(); }

 private:
  std::vector<Entry> mEntries;
};

#endif  // SIM_CAMERA_DRIVER_TIMELINE_H_
