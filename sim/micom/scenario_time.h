// ScenarioTime: seconds on the scenario clock for the simulated
// micro-controller. The zero comes from a source asked until it answers
// (the camera's log, a given wall-clock time); until then, and before the
// zero, the time is 0.
#ifndef SIM_MICOM_SCENARIO_TIME_H_
#define SIM_MICOM_SCENARIO_TIME_H_

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class ScenarioTime {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using ZeroSource = std::function<std::optional<SteadyTime>()>;

  void SetZeroSource(ZeroSource source) { mSource = std::move(source); }
  double SecondsAt(SteadyTime now);

 private:
  ZeroSource mSource;
  std::optional<SteadyTime> mZero;
};

#endif  // SIM_MICOM_SCENARIO_TIME_H_
