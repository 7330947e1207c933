// The camera factory, the in-cabin camera and the factory-test camera
// against the real simulated cameras on /dev/video0 and /dev/video1: the
// main camera chosen by the service mode (once), the stream starts by count
// and in-cabin state, and where each camera's frames go.
#include "main/kora/camera/camera_factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <pthread.h>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/kora/camera/camera_dsm.h"
#include "main/kora/camera/camera_file.h"
#include "main/kora/camera/camera_incabin.h"
#include "main/kora/camera/camera_manufacture.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "sim/common/frame_mark.h"
#include "tests/support/camera_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::seconds;

// What each consumer got: the camera's frame sequence numbers, by frame mark.
class Consumers {
 public:
  // The display, inset and recorder record the frame mark's sequence. The algorithm records the
  // frame number it is passed, and the recorder also records its channel in a parallel list.
  CameraConsumers Bind() {
    CameraConsumers table;
    table.display = [this](V4L2BUF_t* frame) { Add(&display, Sequence(frame)); };
    table.inset = [this](V4L2BUF_t* frame) { Add(&inset, Sequence(frame)); };
    table.algorithm = [this](void*, unsigned long number) { Add(&algorithm, static_cast<int>(number)); };
    table.recorder = [this](void* frame, int channel) {
      Add(&recorder, Sequence(static_cast<V4L2BUF_t*>(frame)));
      Add(&channels, channel);
    };
    return table;
  }
  bool WaitForRecorded(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WaitBound(), [&] { return recorder.size() >= count; });
  }
  bool WaitForDisplayed(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WaitBound(), [&] { return display.size() >= count; });
  }
  // Takes one of the public lists by reference and copies it under the lock, so reads do not race
  // the camera thread.
  std::vector<int> Get(const std::vector<int>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }

  std::vector<int> display, inset, algorithm, recorder, channels;

 private:
  // -1 stands for a frame whose mark did not decode.
  static int Sequence(V4L2BUF_t* frame) {
    const std::optional<FrameMarkData> mark =
        FrameMark::Decode(frame->vir_y, static_cast<int>(frame->width), static_cast<int>(frame->height));
    return mark ? mark->sequence : -1;
  }
  void Add(std::vector<int>* list, int value) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      list->push_back(value);
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  // Resumes one character after each hit, so overlapping matches are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Waits until the simulated camera has seen its last device go (it serves
// one at a time).
bool WaitUntilFree(const CameraProcess& camera) {
  // Each case's camera disconnects when destroyed. The simulated camera is free once every connect
  // line has a matching disconnect line.
  return WaitUntil([&] {
    const std::string output = camera.Output();
    return Occurrences(output, "device connected") == Occurrences(output, "device disconnected");
  });
}

class CameraFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a freshly initialised SharedManager, and TearDown destroys it.
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  }
  void TearDown() override { Singleton<SharedManager>::Destroy(); }

  static void SetMode(int mode) {
    SharedManager::Board()->SetServiceOperationMode(static_cast<SERVICE_STATE>(mode));
  }

  TestRoot root;
};

TEST_F(CameraFactoryTest, TheServiceModeChoosesTheMainCameraOnce) {
  struct Case {
    int mode;
    const char* kind;
  } cases[] = {{1, "factory test"}, {8, "replay"}, {2, "driver"}, {4, "driver"}, {6, "driver"}, {7, "driver"}};
  for (const Case& c : cases) {
    SetMode(c.mode);
    CameraFactory factory;
    RCamera* camera = factory.GetCamera();
    const std::string kind = dynamic_cast<CameraManufacture*>(camera) != nullptr ? "factory test"
                             : dynamic_cast<CameraFile*>(camera) != nullptr  ? "replay"
                             : dynamic_cast<CameraDSM*>(camera) != nullptr   ? "driver"
                                                                             : "?";
    EXPECT_EQ(kind, c.kind) << c.mode;
    // Only the replay camera is kept as the file camera.
    EXPECT_EQ(factory.KeptFileCamera() != nullptr, c.mode == 8);
    // Switching to a mode that would choose another kind must not change the camera already made.
    SetMode(c.mode == 8 ? 4 : 8);
    EXPECT_EQ(factory.GetCamera(), camera) << c.mode;
    EXPECT_EQ(factory.GetIncabinCamera(), factory.GetIncabinCamera());
  }
}

TEST_F(CameraFactoryTest, ACardInsertedStartsOnlyTheKeptReplayCamera) {
  // No camera yet, then a driver camera: nothing to start, nothing made.
  Neighbours::Get().CameraFileOnSdcard();
  EXPECT_EQ(CameraFactory::Peek(), nullptr);
  SetMode(4);
  Singleton<CameraFactory>::Instance()->GetCamera();
  Neighbours::Get().CameraFileOnSdcard();
  EXPECT_EQ(Singleton<CameraFactory>::Instance()->KeptFileCamera(), nullptr);
  // Destroying the singleton makes the next Instance build a new factory under mode 8.
  Singleton<CameraFactory>::Destroy();

  SetMode(8);
  RCamera* camera = Singleton<CameraFactory>::Instance()->GetCamera();
  auto* replay = dynamic_cast<CameraFile*>(camera);
  ASSERT_NE(replay, nullptr);
  // Nothing to set up: the start-up goes on to start its thread.
  EXPECT_EQ(camera->Init(1280, 720, 30), 1);
  EXPECT_EQ(Singleton<CameraFactory>::Instance()->StreamOpen(1), 1);
  // The replay camera stays idle after StreamOpen until a card is inserted.
  EXPECT_EQ(replay->getOper(), CameraFile::idle);
  Neighbours::Get().CameraFileOnSdcard();
  EXPECT_EQ(replay->getOper(), CameraFile::start);
  Singleton<CameraFactory>::Destroy();
}

TEST_F(CameraFactoryTest, StreamsStartByCountAndInCabinState) {
  CameraProcess front(root);
  ASSERT_TRUE(front.Start({"--node", "/dev/video0"})) << front.Output();
  CameraProcess rear(root);
  ASSERT_TRUE(rear.Start({"--node", "/dev/video1"})) << rear.Output();
  enum Incabin { kAbsent, kOk, kFailing };
  struct Case {
    int count;
    Incabin incabin;
    int result;
    bool mainStreams;
    bool incabinStreams;
  } cases[] = {
      {0, kAbsent, 1, false, false}, {0, kOk, 1, false, false},    {0, kFailing, 1, false, false},
      {1, kAbsent, 1, true, false},  {1, kOk, 1, true, false},     {1, kFailing, 1, true, false},
      {2, kAbsent, 1, true, false},  {2, kOk, 1, true, true},      {2, kFailing, 0, false, false},
  };
  SetMode(4);
  for (const Case& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + " in-cabin " + std::to_string(c.incabin));
    // The simulated cameras serve one device at a time, so each case waits for the previous case's
    // connections to close.
    ASSERT_TRUE(WaitUntilFree(front));
    ASSERT_TRUE(WaitUntilFree(rear));
    CameraFactory factory;
    auto* main = dynamic_cast<CameraDSM*>(factory.GetCamera());
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main->Init(1280, 720, 30), 1);
    CameraInCabin* incabin = nullptr;
    if (c.incabin != kAbsent) {
      incabin = factory.GetIncabinCamera();
      // A failing in-cabin camera: its node has gone when it is set up.
      if (c.incabin == kFailing) std::rename(root.Path("/dev/video1").c_str(), root.Path("/dev/video1.keep").c_str());
      EXPECT_EQ(incabin->Init(1280, 720, 30), c.incabin == kOk ? 1 : 0);
      if (c.incabin == kFailing) std::rename(root.Path("/dev/video1.keep").c_str(), root.Path("/dev/video1").c_str());
    }
    EXPECT_EQ(factory.StreamOpen(c.count), c.result);
    EXPECT_EQ(main->streaming(), c.mainStreams);
    if (incabin != nullptr) {
      EXPECT_EQ(incabin->streaming(), c.incabinStreams);
    }
  }
}

TEST_F(CameraFactoryTest, TheInCabinCameraFeedsTheInsetAndRecorderChannel1) {
  CameraProcess rear(root);
  ASSERT_TRUE(rear.Start({"--node", "/dev/video1"})) << rear.Output();
  Consumers consumers;
  {
    // The scope destroys the camera before the collected lists are read.
    CameraInCabin camera(consumers.Bind());
    ASSERT_EQ(camera.Init(1280, 720, 30), 1);
    EXPECT_EQ(camera.bufferCount(), 10u);
    ASSERT_EQ(camera.StreamOn(), 1);
    ASSERT_EQ(camera.Start(0, 0), 0);
    ASSERT_TRUE(consumers.WaitForRecorded(6));
    char name[16] = {};
    // The thread name must fit in 16 bytes including the terminator.
    ASSERT_EQ(pthread_getname_np(camera.GetThreadId(), name, sizeof(name)), 0);
    EXPECT_STREQ(name, "CameraRear");
  }
  const std::vector<int> recorded = consumers.Get(consumers.recorder);
  const std::vector<int> inset = consumers.Get(consumers.inset);
  ASSERT_GE(recorded.front(), 0);
  // Every frame to the recorder on channel 1; frames 1, 3, 5 ... to the
  // picture-in-picture layer, the first one at once.
  for (int channel : consumers.Get(consumers.channels)) EXPECT_EQ(channel, 1);
  ASSERT_GE(inset.size(), 3u);
  // The inset gets every second recorded frame: inset[i] is recorded[2i], so the first one goes
  // straight to the inset.
  for (size_t i = 0; i < inset.size() && 2 * i < recorded.size(); ++i) EXPECT_EQ(inset[i], recorded[2 * i]) << i;
  EXPECT_TRUE(consumers.Get(consumers.display).empty());
  EXPECT_TRUE(consumers.Get(consumers.algorithm).empty());
}

// The factory-test camera, noting every frame it is handed.
class WatchedManufacture : public CameraManufacture {
 public:
  // The vector and mutex belong to the test and must outlive the camera.
  WatchedManufacture(CameraConsumers consumers, std::vector<int>* delivered, std::mutex* mutex)
      : CameraManufacture(std::move(consumers)), mDelivered(delivered), mMutex(mutex) {}
  // Stops the thread before the members its SendFrame uses go away.
  ~WatchedManufacture() override { StopUntilExit(); }
  void SendFrame(V4L2BUF_t* frame) override {
    const auto mark = FrameMark::Decode(frame->vir_y, static_cast<int>(frame->width), static_cast<int>(frame->height));
    {
      std::lock_guard<std::mutex> lock(*mMutex);
      mDelivered->push_back(mark ? mark->sequence : -1);
    }
    CameraManufacture::SendFrame(frame);
  }

 private:
  std::vector<int>* mDelivered;
  std::mutex* mMutex;
};

TEST_F(CameraFactoryTest, TheFactoryTestCameraFeedsOnlyTheDisplay) {
  CameraProcess front(root);
  ASSERT_TRUE(front.Start({"--node", "/dev/video0"})) << front.Output();
  Consumers consumers;
  std::vector<int> delivered;
  std::mutex mutex;
  {
    WatchedManufacture camera(consumers.Bind(), &delivered, &mutex);
    ASSERT_EQ(camera.Init(1280, 720, 30), 1);
    ASSERT_EQ(camera.StreamOn(), 1);
    ASSERT_EQ(camera.Start(0, 0), 0);
    ASSERT_TRUE(consumers.WaitForDisplayed(4));
  }
  const std::vector<int> shown = consumers.Get(consumers.display);
  ASSERT_GE(shown[0], 0);
  // Frames 1, 3, 5 ... of those it was handed.
  std::lock_guard<std::mutex> lock(mutex);
  // The display shows every second delivered frame, starting with the first.
  for (size_t i = 0; i < shown.size() && 2 * i < delivered.size(); ++i) EXPECT_EQ(shown[i], delivered[2 * i]) << i;
  EXPECT_TRUE(consumers.Get(consumers.algorithm).empty());
  EXPECT_TRUE(consumers.Get(consumers.recorder).empty());
}

}  // namespace
