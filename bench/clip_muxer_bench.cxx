// The media library's clip muxer beside the ffmpeg command line: 300
// testsrc2 720x480 NV12 pictures pushed at 15 a second through
// ZkAvMuxerPush with the program's clip configuration (TrevoMuxConfig: the
// pool copy on the pushing thread, the encode to 640x480 and the 6 s
// pre-buffer on the muxer thread), a clip asked for after 8 s; and the same
// pictures encoded by
//   ffmpeg -f rawvideo -pix_fmt nv12 -s 720x480 -r 15 -i frames.nv12
//          -vf scale=640:480 -c:v libx264 -threads 1 -preset ultrafast
//          -tune zerolatency -profile:v main -x264-params <the clip encoder's
//          options> -f mp4 out.mp4
// Sides alternate over the rounds; per side the medians of: CPU time per
// picture (the muxer: the whole process over the feed, encoding every
// picture as it does with clips on, clip or not) and their ratio (goal at
// most 1.0); the push (pool copy) median and 99th percentile; the time from
// the push that completes the clip's 150th picture to the file-done
// callback.
//
// A third side, the same ffmpeg command reading its input at its frame rate
// (-re), shows what pacing alone costs on this machine: the muxer gets its
// pictures 67 ms apart and encodes each with caches others have used in the
// meantime, which ffmpeg working flat out does not; the CPU a picture of
// the muxer is also given as a ratio to that one.
//
// For a profiler (valgrind --tool=callgrind): "--profile MS" runs only the
// muxer, once, one picture every MS milliseconds of the host's time while
// the pictures' stamps stay 1/15 s apart, so a slowed process drops none.
//
// usage: clip_muxer_bench [--rounds N]
//        clip_muxer_bench --profile MS
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_measure.h"
#include "main/kora/record/trevo.h"
#include "platform/x264_settings.h"
#include "tervix/zk_av_muxer.h"
#include "tervix/zk_buf.h"
#include "tests/support/test_root.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kFrames = 300;
constexpr int kRate = 15;
constexpr int kRequestAt = 120;  // 8 s in
constexpr uint32_t kWidth = 720;
constexpr uint32_t kHeight = 480;
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

struct Side {
  double cpuPerFrame = 0;   // seconds
  double pushMedianMs = 0;  // the muxer only
  double pushP99Ms = 0;
  double doneMs = -1;       // the clip's last push to its callback
  int clips = 0;
};

// The pictures through ZkAvMuxerPush at 15 a second (or one every
// `intervalMs` of the host's time, stamped 1/15 s apart), a clip asked for
// after 8 s.
Side RunMuxer(const bench::TestPictures& frames, int intervalMs = 0) {
  Side side;
  std::mutex lock;
  std::atomic<int64_t> lastPushNs{0};
  std::vector<double> doneMs;
  __ZkMuxConfig config = TrevoMuxConfig();
  config.file_done = [&](char*) {
    const int64_t now = Steady::now().time_since_epoch().count();
    std::lock_guard<std::mutex> guard(lock);
    doneMs.push_back(static_cast<double>(now - lastPushNs.load()) / 1e6);
    return true;
  };
  if (ZkAvMuxerCreate(&config) != 1) return side;

  std::vector<double> pushMs;
  pushMs.reserve(kFrames);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const Steady::time_point start = Steady::now();
  timeval wallStart{};
  gettimeofday(&wallStart, nullptr);
  for (int i = 0; i < kFrames; ++i) {
    __ZkBuf buf;
    if (intervalMs > 0) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int64_t>(intervalMs) * i));
      const int64_t us = wallStart.tv_usec + 1000000LL * i / kRate;
      buf.time.tv_sec = wallStart.tv_sec + static_cast<time_t>(us / 1000000);
      buf.time.tv_usec = static_cast<suseconds_t>(us % 1000000);
    } else {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kRate));
      gettimeofday(&buf.time, nullptr);
    }
    buf.type = tervix::kZkBufVideo;
    buf.data = frames.Picture(i);
    buf.phys = 0;
    buf.size = static_cast<uint32_t>(kFrameBytes);
    const Steady::time_point pushed = Steady::now();
    ZkAvMuxerPush(&buf);
    const Steady::time_point back = Steady::now();
    lastPushNs.store(back.time_since_epoch().count());
    pushMs.push_back(std::chrono::duration<double, std::milli>(back - pushed).count());
    if (i == kRequestAt) ZkAvMuxerCreateFile();
  }
  // The muxer's queue drained: its last messages handled.
  std::this_thread::sleep_for(std::chrono::milliseconds(500 + 2 * intervalMs));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ZkAvMuxerDestory();

  side.cpuPerFrame = (bench::CpuSeconds(after) - bench::CpuSeconds(before)) / kFrames;
  side.pushMedianMs = bench::Median(pushMs);
  side.pushP99Ms = bench::Percentile(pushMs, 0.99);
  std::lock_guard<std::mutex> guard(lock);
  side.clips = static_cast<int>(doneMs.size());
  if (!doneMs.empty()) side.doneMs = doneMs.front();
  return side;
}

// The clip encoder's parameters (H264UnitEncoder as the library opens it).
VencH264Param ClipEncoderParam() {
  VencH264Param record{};
  record.sProfileLevel = {77, 31};
  record.bEntropyCodingCABAC = 1;
  record.sQPrange = {40, 10};
  record.nFramerate = kRate;
  record.nBitrate = 2097152;
  record.nMaxKeyInterval = 30;
  return record;
}

// The same pictures through the ffmpeg command line, flat out or `paced`
// at their frame rate.
Side RunFfmpeg(const bench::TestPictures& frames, const std::string& output, bool paced) {
  Side side;
  std::vector<std::string> input = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (paced) input.push_back("-re");
  const std::vector<std::string> rest = {
       "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "720x480", "-r", "15",
       "-i", frames.path(), "-vf", "scale=640:480:flags=bilinear", "-c:v", "libx264", "-threads", "1", "-preset",
       X264Settings::kPreset, "-tune", X264Settings::kTune, "-profile:v", "main", "-x264-params",
       X264Settings::OptionText(ClipEncoderParam()), "-f", "mp4", output};
  input.insert(input.end(), rest.begin(), rest.end());
  const bench::ChildRun run = bench::RunChild(input);
  if (!run.ok) return side;
  side.cpuPerFrame = bench::CpuSeconds(run.usage) / kFrames;
  return side;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int profileMs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
      profileMs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: clip_muxer_bench [--rounds N] | --profile MS\n");
      return 2;
    }
  }
  TestRoot root;
  const bench::TestPictures frames(root.Path("/tmp/frames-720x480.nv12"), kWidth, kHeight, kRate, kFrames);
  if (!frames.ok()) return 1;
  if (profileMs > 0) {
    const Side muxer = RunMuxer(frames, profileMs);
    std::printf("profiled muxer: %d pictures one every %d ms, %d clips\n", kFrames, profileMs, muxer.clips);
    return 0;
  }

  std::vector<double> muxerCpu, ffmpegCpu, pacedCpu, pushMedian, pushP99, done;
  int clips = 0;
  for (int round = 0; round < rounds; ++round) {
    // Turns: muxer, ffmpeg flat out, ffmpeg paced; their order turns round.
    for (int turn = 0; turn < 3; ++turn) {
      const int side = (round + turn) % 3;
      if (side == 0) {
        const Side muxer = RunMuxer(frames);
        muxerCpu.push_back(muxer.cpuPerFrame);
        pushMedian.push_back(muxer.pushMedianMs);
        pushP99.push_back(muxer.pushP99Ms);
        if (muxer.doneMs >= 0) done.push_back(muxer.doneMs);
        clips += muxer.clips;
      } else if (side == 1) {
        ffmpegCpu.push_back(RunFfmpeg(frames, root.Path("/tmp/ffmpeg.mp4"), false).cpuPerFrame);
      } else {
        pacedCpu.push_back(RunFfmpeg(frames, root.Path("/tmp/ffmpeg.mp4"), true).cpuPerFrame);
      }
    }
  }
  const double ratio = bench::Median(ffmpegCpu) > 0 ? bench::Median(muxerCpu) / bench::Median(ffmpegCpu) : 0;
  const double pacedRatio = bench::Median(pacedCpu) > 0 ? bench::Median(muxerCpu) / bench::Median(pacedCpu) : 0;
  std::printf("clip muxer beside ffmpeg, %d pictures of testsrc2 720x480 at 15 fps -> 640x480, %d rounds (medians)\n",
              kFrames, rounds);
  std::printf("  CPU a picture: muxer %.2f ms, ffmpeg %.2f ms, ratio %.2f (goal <= 1.0)\n",
              1000 * bench::Median(muxerCpu), 1000 * bench::Median(ffmpegCpu), ratio);
  std::printf("  ffmpeg paced at 15 fps (-re): %.2f ms a picture; muxer to it: ratio %.2f\n",
              1000 * bench::Median(pacedCpu), pacedRatio);
  std::printf("  push (pool copy): median %.3f ms, 99th percentile %.3f ms\n", bench::Median(pushMedian),
              bench::Median(pushP99));
  std::printf("  clip's last push to its callback: %.1f ms (%d clips of %d rounds)\n", bench::Median(done), clips,
              rounds);
  return clips == rounds ? 0 : 1;
}
