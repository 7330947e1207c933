// NotifyOutputs for the warning tests: records every request as a line
// ("sound 33 1", "vibrator 33", "led 5", "play /kora7/res/... 128", "start",
// "stop", "destroy").
#ifndef TESTS_MAIN_KORA_WARNING_RECORDING_OUTPUTS_H_
#define TESTS_MAIN_KORA_WARNING_RECORDING_OUTPUTS_H_

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/warning/notify_outputs.h"

class RecordingOutputs : public NotifyOutputs {
 public:
  void Start() override { Add("start"); }
  void Stop() override { Add("stop"); }
  void Destroy() override {
    if (onDestroy) onDestroy();
    Add("destroy");
  }
  void SetSoundState(KORA_NOTIFY_STATE state, int count) override {
    Add("sound " + std::to_string(state) + " " + std::to_string(count));
  }
  void SetVibratorState(KORA_NOTIFY_STATE state) override { Add("vibrator " + std::to_string(state)); }
  void SetLedState(KORA_DEVICE_STATE state) override { Add("led " + std::to_string(state)); }
  void PlayOnce(const char* path, int volume) override {
    Add("play " + std::string(path) + " " + std::to_string(volume));
  }

  // The lines since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> taken;
    taken.swap(mLines);
    return taken;
  }
  // How many lines since the last Take are `line`.
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(std::count(mLines.begin(), mLines.end(), line));
  }

  // Run when Destroy is asked for, before it is recorded.
  std::function<void()> onDestroy;

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
  }

  std::mutex mMutex;
  std::vector<std::string> mLines;
};

#endif  // TESTS_MAIN_KORA_WARNING_RECORDING_OUTPUTS_H_
