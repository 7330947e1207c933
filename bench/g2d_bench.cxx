// The software 2D engine per frame, as the cameras and the display use it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "main/kora/device/g2d_scale.h"
#include "main/kora/device/kora_ion.h"
#include "tests/support/test_root.h"

namespace {

class Image {
 public:
  // Allocates width*height*3/2 bytes, the size of a 4:2:0 picture (1920x1080 gives 3,110,400), and
  // fills it only when a mapping came back.
  Image(int width, int height) : width(width), height(height) {
    kora_ion_new(&buffer);
    kora_ion_mem_alloc(&buffer, static_cast<uint32_t>(width * height * 3 / 2));
    if (buffer.virt != nullptr) std::memset(buffer.virt, 0x80, buffer.length);
  }
  // Releases the buffer when a Run ends, including the early return after a skip.
  ~Image() { kora_ion_free(&buffer); }
  int width;
  int height;
  kora_ion_buffer buffer;
};

void Run(benchmark::State& state, int sw, int sh, int dw, int dh, bool mirror) {
  TestRoot root;
  Image src(sw, sh);
  Image dst(dw, dh);
  G2dScale scaler;
  // A failed engine open or allocation skips the benchmark rather than timing calls on missing
  // memory.
  if (!scaler.Open() || src.buffer.virt == nullptr || dst.buffer.virt == nullptr) {
    state.SkipWithError("no engine or memory");
    return;
  }
  for (auto _ : state) {
    // Only an equal-size mirror, as in Mirror720p, takes Mirror; every other case goes through
    // Scale, which gets the mirror flag itself.
    if (mirror && sw == dw && sh == dh) {
      scaler.Mirror(src.buffer.phys, dst.buffer.phys, sw, sh, dw, dh);
    } else {
      scaler.Scale(src.buffer.phys, dst.buffer.phys, mirror, sw, sh, dw, dh);
    }
    // Treats memory as observed so the loop's engine calls are kept.
    benchmark::ClobberMemory();
  }
  // One frame per iteration, so items per second reads as frames per second.
  state.SetItemsProcessed(state.iterations());
}

void Scale1080pTo720p(benchmark::State& state) { Run(state, 1920, 1080, 1280, 720, false); }
void Mirror720p(benchmark::State& state) { Run(state, 1280, 720, 1280, 720, true); }
void Scale720pToDisplay(benchmark::State& state) { Run(state, 1280, 720, 720, 480, false); }
void Scale1080pToDisplay(benchmark::State& state) { Run(state, 1920, 1080, 720, 480, false); }

}  // namespace

BENCHMARK(Scale1080pTo720p)->Unit(benchmark::kMillisecond);
BENCHMARK(Mirror720p)->Unit(benchmark::kMillisecond);
BENCHMARK(Scale720pToDisplay)->Unit(benchmark::kMillisecond);
BENCHMARK(Scale1080pToDisplay)->Unit(benchmark::kMillisecond);
