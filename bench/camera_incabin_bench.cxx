// The in-cabin camera's SendFrame per 1280x720 frame at its 30 frames a
// second: every 2nd frame scaled into the 240x160 picture-in-picture buffer
// on the 2D engine (what the display's SetFrame2 does) and every frame
// copied into a recording input ring of 15 frames (what the recorder's
// channel 1 takes). Budget: 33 ms a frame, shared with the driver camera.
#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <cstring>
#include <memory>

#include "main/kora/camera/camera_incabin.h"
#include "main/kora/device/g2d_scale.h"
#include "main/kora/device/ion_buffer.h"
#include "main/kora/record/record_rbuffer.h"
#include "tests/support/test_root.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr uint32_t kFrameSize = kWidth * kHeight * 3 / 2;
constexpr int kInsetWidth = 240;
constexpr int kInsetHeight = 160;

void InCabinSendFrame(benchmark::State& state) {
  TestRoot root;
  IonBuffer source;
  IonBuffer inset;
  G2dScale scaler;
  if (!source.Allocate(kFrameSize) || !inset.Allocate(kInsetWidth * kInsetHeight * 3 / 2) || !scaler.Open()) {
    state.SkipWithError("no engine or memory");
    return;
  }
  std::memset(source.virt(), 0x80, kFrameSize);
  RecordRBuffer ring(15, kFrameSize);

  CameraConsumers consumers;
  consumers.inset = [&](V4L2BUF_t* frame) {
    scaler.Scale(frame->phy_y, inset.phys(), false, static_cast<int>(frame->width), static_cast<int>(frame->height),
                 kInsetWidth, kInsetHeight);
  };
  consumers.recorder = [&](void* data, int /*channel*/) {
    const V4L2BUF_t* frame = static_cast<const V4L2BUF_t*>(data);
    ring.Put(frame->vir_y, timeval{frame->tv_sec, frame->tv_usec});
    ring.Pop();  // the encoder's side, so the ring never fills
  };
  CameraInCabin camera(consumers);

  V4L2BUF_t frame{};
  frame.phy_y = source.phys();
  frame.phy_c = source.phys() + kWidth * kHeight;
  frame.vir_y = source.virt();
  frame.vir_c = source.virt() + kWidth * kHeight;
  frame.width = kWidth;
  frame.height = kHeight;
  for (auto _ : state) {
    camera.SendFrame(&frame);
    ++frame.tv_usec;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(InCabinSendFrame)->Unit(benchmark::kMillisecond);
