// What the main functions of the simulated peers share: ending on SIGTERM or
// SIGINT, reading a whole input file (a timeline, a track), turning a
// scenario's zero given in wall-clock seconds into a steady time, and reading
// the scenario clock's zero from the camera's log (as sim/board's
// scenario_clock.py does for the Python players and the account).
#ifndef SIM_COMMON_PEER_MAIN_H_
#define SIM_COMMON_PEER_MAIN_H_

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace peer_main {

// Installs handlers for SIGTERM and SIGINT that set the returned flag, and
// ignores SIGPIPE (a client that went away shows as a failed write).
const std::atomic<bool>& StopOnSignals();

// The whole file into `text`; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text);

// The steady time at which the wall clock read (or will read) `epochSeconds`.
std::chrono::steady_clock::time_point SteadyAtWall(double epochSeconds);

// The scenario clock's zero that the simulated camera announced in its log
// ("timeline zero (first frame) at monotonic S s"), or nothing yet.
std::optional<std::chrono::steady_clock::time_point> ScenarioZeroFromLog(const std::string& cameraLog);

}  // namespace peer_main

#endif  // SIM_COMMON_PEER_MAIN_H_
