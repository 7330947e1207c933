// From a camera frame's arrival to the algorithm's SetFrame: the simulated
// camera serves, the driver camera dequeues, mirrors or scales, stamps and
// hands the picture to the algorithm entry (a probe here). The time is that
// from the capture stamp (taken when the frame is dequeued) to the call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "main/kora/camera/camera_dsm.h"
#include "tests/support/camera_process.h"
#include "tests/support/test_root.h"

namespace {

class Probe {
 public:
  CameraConsumers Bind() {
    CameraConsumers table;
    table.algorithm = [this](void*, unsigned long) { Arrived(); };
    return table;
  }
  // Waits for the next algorithm frame; its delay since the capture stamp.
  double Next() {
    std::unique_lock<std::mutex> lock(mMutex);
    const unsigned long seen = mCount;
    mChanged.wait_for(lock, std::chrono::seconds(2), [&] { return mCount != seen; });
    return mDelay;
  }
  void SetLastStamp(const V4L2BUF_t& frame) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStamp = std::chrono::system_clock::time_point(std::chrono::seconds(frame.tv_sec) +
                                                   std::chrono::microseconds(frame.tv_usec));
  }

 private:
  void Arrived() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mDelay = std::chrono::duration<double>(std::chrono::system_clock::now() - mStamp).count();
      ++mCount;
    }
    mChanged.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::chrono::system_clock::time_point mStamp;
  double mDelay = 0;
  unsigned long mCount = 0;
};

// Remembers each frame's capture stamp before routing it.
class StampedCamera : public CameraDSM {
 public:
  StampedCamera(Probe& probe) : CameraDSM(probe.Bind()), mProbe(probe) {}
  ~StampedCamera() override { StopUntilExit(); }
  void SendFrame(V4L2BUF_t* frame) override {
    mProbe.SetLastStamp(*frame);
    CameraDSM::SendFrame(frame);
  }

 private:
  Probe& mProbe;
};

void FrameToAlgorithm(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  TestRoot root;
  CameraProcess camera(root);
  if (!camera.Start({"--stats-every", "0"})) {
    state.SkipWithError("the simulated camera did not start");
    return;
  }
  Probe probe;
  StampedCamera dsm(probe);
  if (dsm.Init(width, height, 30) != 1 || dsm.StreamOn() != 1 || dsm.Start(0, 0) != 0) {
    state.SkipWithError("the driver camera did not start");
    return;
  }
  probe.Next();  // the first one includes the start
  for (auto _ : state) state.SetIterationTime(probe.Next());
  dsm.StopUntilExit();
  camera.Stop();
  state.counters["dropped"] = static_cast<double>(camera.Dropped());
}

}  // namespace

BENCHMARK(FrameToAlgorithm)->Args({1280, 720})->Args({1920, 1080})->UseManualTime()->Iterations(60)->Unit(
    benchmark::kMillisecond);
