/*
 * Helpers for the simulated peers' main functions: a stop flag set from signal handlers,
 * whole-file reads, conversion of a wall-clock epoch time into a steady_clock point, and a scan of
 * the camera's log for the announced scenario zero. StopOnSignals must run before the main loop
 * polls the flag it returns; the other helpers keep no state between calls.
 */
#include "sim/common/peer_main.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace peer_main {
namespace {

// Set only by OnSignal and read through the reference that StopOnSignals returns.
std::atomic<bool> gStop{false};

void OnSignal(int) { gStop.store(true); }

}  // namespace

const std::atomic<bool>& StopOnSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return gStop;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  // A failed open sets the input stream's failbit, so it fails here; an empty but readable file
  // still succeeds with an empty text.
  if (!in) return false;
  *text = content.str();
  return true;
}

std::chrono::steady_clock::time_point SteadyAtWall(double epochSeconds) {
  // The wall time elapsed since epochSeconds (negative when it lies ahead) is subtracted from
  // steady now; e.g. a time 5 s ago gives steady now minus 5 s.
  const auto since = std::chrono::system_clock::now().time_since_epoch() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::duration<double>(epochSeconds));
  return std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(since);
}

std::optional<std::chrono::steady_clock::time_point> ScenarioZeroFromLog(const std::string& cameraLog) {
  static const std::string kMarker = "timeline zero (first frame) at monotonic ";
  std::ifstream in(cameraLog);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(kMarker);
    if (at == std::string::npos) continue;
    const char* start = line.c_str() + at + kMarker.size();
    char* end = nullptr;
    const double seconds = std::strtod(start, &end);
    // A marker line whose number is missing, negative or not followed by " s" is skipped, and
    // later lines are still scanned.
    if (end == start || seconds < 0 || std::string(end).rfind(" s", 0) != 0) continue;
    // The logged seconds become a time since steady_clock's own epoch; e.g. "12.5 s" gives the
    // point 12.5 s after it.
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  }
  // No valid marker yet, or no readable log; callers may look again later.
  return std::nullopt;
}

}  // namespace peer_main
