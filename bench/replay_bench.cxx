// The replay camera per frame, against its 33 ms pass: decoding the next
// picture of a recording (FFmpeg), converting and scaling it to 1280x720
// NV12 into the frame ring (libswscale), and SendFrame's 2D-engine scale to
// the 720x480 display image. Clips of 2 s at 30 frames a second (a moving
// test picture, H.264) are made by ffmpeg at the start.
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "main/kora/camera/camera_file.h"
#include "main/kora/record/record_decoder.h"
#include "main/kora/record/record_rbuffer.h"
#include "tests/support/test_root.h"

namespace {

bool MakeClip(const std::string& path, int width, int height) {
  const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=s=" + std::to_string(width) + "x" +
                              std::to_string(height) +
                              ":r=30 -frames:v 60 -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + path +
                              "' </dev/null";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ReplayFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  TestRoot root;
  const std::string clip = root.Path("/.board/clip.mp4");
  if (!MakeClip(clip, width, height)) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  RecordRBuffer ring(20, RecordDecoder::kPictureSize);
  RecordDecoder decoder;
  CameraFile camera(CameraConsumers{});
  if (!decoder.Open(clip.c_str())) {
    state.SkipWithError("the clip does not open");
    return;
  }
  for (auto _ : state) {
    // Packets until one more picture is in the ring; at the end of the clip
    // it starts again (not timed).
    while (ring.Empty()) {
      if (decoder.Read(&ring) < 0) {
        state.PauseTiming();
        decoder.Open(clip.c_str());
        state.ResumeTiming();
      }
    }
    __vbuffer_type* entry = ring.Get();
    V4L2BUF_t frame{};
    frame.phy_y = entry->phys;
    frame.phy_c = entry->phys + RecordDecoder::kWidth * RecordDecoder::kHeight;
    frame.vir_y = entry->virt;
    frame.vir_c = entry->virt + RecordDecoder::kWidth * RecordDecoder::kHeight;
    frame.width = RecordDecoder::kWidth;
    frame.height = RecordDecoder::kHeight;
    camera.SendFrame(&frame);
    ring.Pop();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(ReplayFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
