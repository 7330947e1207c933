// The encode stage beside the ffmpeg command line: 300 testsrc2 NV12
// frames handed to CodecManager::SetFrame at 30 frames a second, encoded
// by "CodecMTh" into its queues, and the same frames encoded by
//   ffmpeg -f rawvideo -pix_fmt nv12 -s WxH -r 30 -i frames.nv12 [-vf scale=...]
//          -c:v libx264 -threads 1 -preset ultrafast -tune zerolatency
//          -profile:v main -x264-params <the stand-in's options> -f mp4 out.mp4
// with x264's settings from the one table both use (X264Settings). Sides
// alternate over the rounds; per row the medians of: the stage's time from
// SetFrame to the queued packet (median and 99th percentile), the CPU time
// per frame of each side and their ratio (the stage's goal: at most 1.0),
// the bit rates, and both sides' x264 option strings, which must be equal.
//
// Runs in namespaces of its own (scripts/bench: enter-namespaces) with a
// board root and the simulated executor (the stage's amixer commands).
//
// usage: encode_stage_bench [--rounds N] [--row I]   (I: 0 to 3, one row only)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_measure.h"
#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/record/codec_manager.h"
#include "platform/x264_settings.h"
#include "tests/support/executor_process.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_root.h"


namespace {

using Steady = std::chrono::steady_clock;

constexpr int kFrames = 300;
constexpr int kRate = 30;
constexpr double kSeconds = static_cast<double>(kFrames) / kRate;

struct Row {
  uint32_t inWidth;
  uint32_t inHeight;
  uint32_t outWidth;
  uint32_t outHeight;
  uint32_t bitRate;
};

constexpr Row kRows[] = {
    {1920, 1080, 1920, 1080, 4823449},
    {1920, 1080, 1280, 720, 4823449},
    {1280, 720, 1280, 720, 4823449},
    {1920, 1080, 1920, 1080, 8000000},
};

struct Side {
  double cpuPerFrame = 0;  // seconds
  double bitRate = 0;      // bit/s
  double medianMs = 0;     // the stage only: SetFrame to queued packet
  double p99Ms = 0;
  long peakKiB = 0;        // ffmpeg only
  int packets = 0;
  std::string options;
};

// x264's option text from the SEI it writes into the first frame.
std::string X264Options(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t begin = text.find("options: ");
  if (begin == std::string::npos) return "(none)";
  const size_t end = text.find('\0', begin);
  return text.substr(begin + 9, end == std::string::npos ? std::string::npos : end - begin - 9);
}

// 300 frames of ffmpeg's testsrc2 at a size, as a file, mapped and read in.
class Frames {
 public:
  Frames(const std::string& path, uint32_t width, uint32_t height)
      : mPath(path), mBytes(static_cast<size_t>(width) * height * 3 / 2) {
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) +
                                "x" + std::to_string(height) + ":rate=30 -frames:v " + std::to_string(kFrames) +
                                " -pix_fmt nv12 -f rawvideo " + ShellQuoted(path);
    std::string output;
    if (!RunTool(command, &output, true)) {
      std::fprintf(stderr, "encode_stage_bench: ffmpeg could not make %s: %s\n", path.c_str(), output.c_str());
      return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* map = mmap(nullptr, mBytes * kFrames, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (map != MAP_FAILED) mData = static_cast<uint8_t*>(map);
  }
  ~Frames() {
    if (mData != nullptr) munmap(mData, mBytes * kFrames);
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  bool ok() const { return mData != nullptr; }
  const std::string& path() const { return mPath; }
  uint8_t* Frame(int index) const { return mData + static_cast<size_t>(index) * mBytes; }

 private:
  std::string mPath;
  size_t mBytes;
  uint8_t* mData = nullptr;
};

// The frames through SetFrame at 30 a second into a running stage.
Side RunStage(const Row& row, const Frames& frames) {
  Side side;
  __recorder_type spec{};
  spec.channels = 1;
  spec.channel[0] = {row.inWidth, row.inHeight, row.outWidth, row.outHeight, row.bitRate, kRate, 1};
  spec.duration = 60000;
  CodecManager manager;
  std::vector<Steady::time_point> queued;
  queued.reserve(kFrames);
  std::mutex queuedMutex;
  manager.SetNorNotify([&] {
    std::lock_guard<std::mutex> lock(queuedMutex);
    queued.push_back(Steady::now());
  });
  if (!manager.Init(&spec) || manager.Start(0, 0) != 0) return side;

  V4L2BUF_t frame{};
  frame.width = row.inWidth;
  frame.height = row.inHeight;
  // A frame of the first capture second, which the stage never encodes,
  // then the 300 frames from the next second on.
  frame.vir_y = frames.Frame(0);
  frame.tv_sec = 1000;
  frame.tv_usec = 999000;
  manager.SetFrame(&frame, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<Steady::time_point> submitted(kFrames);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const Steady::time_point start = Steady::now();
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kRate));
    frame.vir_y = frames.Frame(i);
    frame.tv_sec = 1001 + static_cast<uint32_t>(i / kRate);
    frame.tv_usec = static_cast<uint32_t>((i % kRate) * 1000000 / kRate);
    submitted[i] = Steady::now();
    manager.SetFrame(&frame, 0);
  }
  const Steady::time_point deadline = Steady::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(queuedMutex);
      if (queued.size() >= static_cast<size_t>(kFrames)) break;
    }
    if (Steady::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  side.cpuPerFrame = (bench::CpuSeconds(after) - bench::CpuSeconds(before)) / kFrames;
  // The pre-event queue holds the whole run (15 s by default), one packet
  // for each wake-up of the recorder, in order. A packet's capture time
  // names the frame it came from: frames the stage dropped do not shift
  // the pairs.
  const std::vector<QPacketPtr> packets = manager.Queue(CodecManager::PRE_EVT_FRONT_VIDEO).Packets();
  std::vector<double> encodeMs;
  {
    std::lock_guard<std::mutex> lock(queuedMutex);
    side.packets = static_cast<int>(queued.size());
    for (size_t i = 0; i < queued.size() && i < packets.size(); ++i) {
      const timeval& time = packets[i]->time;
      const long index = (time.tv_sec - 1001) * kRate + (time.tv_usec * kRate + 500000) / 1000000;
      if (index < 0 || index >= kFrames) continue;
      encodeMs.push_back(std::chrono::duration<double, std::milli>(queued[i] - submitted[index]).count());
    }
  }
  side.medianMs = bench::Median(encodeMs);
  side.p99Ms = bench::Percentile(encodeMs, 0.99);
  size_t bytes = 0;
  for (const QPacketPtr& packet : packets) bytes += static_cast<size_t>(packet->packet->size);
  side.bitRate = static_cast<double>(bytes) * 8 / kSeconds;
  if (!packets.empty()) side.options = X264Options(packets.front()->packet->data, packets.front()->packet->size);
  return side;
}

// The same frames through the ffmpeg command line.
Side RunFfmpeg(const Row& row, const Frames& frames, const std::string& output) {
  Side side;
  const std::string size = std::to_string(row.inWidth) + "x" + std::to_string(row.inHeight);
  std::vector<std::string> args = {"ffmpeg",   "-nostdin", "-v",  "error", "-y",    "-f", "rawvideo",
                                   "-pix_fmt", "nv12",     "-s",  size,    "-r",    "30", "-i",
                                   frames.path()};
  if (row.outWidth != row.inWidth || row.outHeight != row.inHeight) {
    args.insert(args.end(), {"-vf", "scale=" + std::to_string(row.outWidth) + ":" + std::to_string(row.outHeight) +
                                        ":flags=bilinear"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-threads", "1", "-preset", X264Settings::kPreset, "-tune",
                           X264Settings::kTune, "-profile:v", "main", "-x264-params",
                           X264Settings::OptionText(bench::RecordingEncoderParam(row.bitRate)), "-f", "mp4", output});
  const bench::ChildRun run = bench::RunChild(args);
  if (!run.ok) return side;
  side.peakKiB = run.peakKiB;
  side.cpuPerFrame = bench::CpuSeconds(run.usage) / kFrames;
  // The MP4 file: its global header keeps x264's SEI with the first frame,
  // as the stand-in does; the container adds a few kilobytes.
  std::ifstream in(output, std::ios::binary);
  const std::string stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  side.bitRate = static_cast<double>(stream.size()) * 8 / kSeconds;
  side.options = X264Options(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  side.packets = kFrames;
  return side;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int only = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--row") == 0 && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: encode_stage_bench [--rounds N] [--row I]\n");
      return 2;
    }
  }
  if (!ExecutorProcess::InOwnNamespaces()) {
    std::fprintf(stderr, "encode_stage_bench: run it in namespaces of its own (sim/board/enter-namespaces)\n");
    return 2;
  }
  TestRoot root;
  ExecutorProcess executor(root);
  if (!executor.Start()) {
    std::fprintf(stderr, "encode_stage_bench: the executor did not start: %s\n", executor.Output().c_str());
    return 1;
  }

  std::printf("encode stage beside ffmpeg, %d frames of testsrc2 at 30 fps, %d rounds (medians)\n", kFrames, rounds);
  bool ok = true;
  for (int index = 0; index < static_cast<int>(std::size(kRows)); ++index) {
    if (only >= 0 && index != only) continue;
    const Row& row = kRows[index];
    Frames frames(root.Path("/tmp/frames-" + std::to_string(row.inWidth) + ".nv12"), row.inWidth, row.inHeight);
    if (!frames.ok()) return 1;
    std::vector<double> stageCpu, ffmpegCpu, stageRate, ffmpegRate, median, p99, peak;
    std::string stageOptions, ffmpegOptions;
    int packets = kFrames;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((round + turn) % 2 == 0) {
          const Side stage = RunStage(row, frames);
          stageCpu.push_back(stage.cpuPerFrame);
          stageRate.push_back(stage.bitRate);
          median.push_back(stage.medianMs);
          p99.push_back(stage.p99Ms);
          stageOptions = stage.options;
          packets = std::min(packets, stage.packets);
        } else {
          const Side reference = RunFfmpeg(row, frames, root.Path("/tmp/ffmpeg.mp4"));
          ffmpegCpu.push_back(reference.cpuPerFrame);
          ffmpegRate.push_back(reference.bitRate);
          peak.push_back(static_cast<double>(reference.peakKiB));
          ffmpegOptions = reference.options;
        }
      }
    }
    const double ratio = bench::Median(ffmpegCpu) > 0 ? bench::Median(stageCpu) / bench::Median(ffmpegCpu) : 0;
    std::printf("\n%ux%u -> %ux%u at %u bit/s\n", row.inWidth, row.inHeight, row.outWidth, row.outHeight,
                row.bitRate);
    std::printf("  stage: SetFrame -> queued packet median %.1f ms, 99th percentile %.1f ms (%d of %d packets)\n",
                bench::Median(median), bench::Percentile(p99, 0.5), packets, kFrames);
    std::printf("  CPU a frame: stage %.2f ms, ffmpeg %.2f ms, ratio %.2f (goal <= 1.0); "
                "CPU-s a second of video: stage %.3f, ffmpeg %.3f\n",
                1000 * bench::Median(stageCpu), 1000 * bench::Median(ffmpegCpu), ratio, bench::Median(stageCpu) * kRate,
                bench::Median(ffmpegCpu) * kRate);
    std::printf("  bit rate: stage %.0f bit/s, ffmpeg %.0f bit/s; ffmpeg peak memory %.1f MiB\n", bench::Median(stageRate),
                bench::Median(ffmpegRate), bench::Median(peak) / 1024);
    std::printf("  x264 options %s\n    stage:  %s\n    ffmpeg: %s\n", stageOptions == ffmpegOptions ? "equal" : "DIFFER",
                stageOptions.c_str(), ffmpegOptions.c_str());
    ok = ok && stageOptions == ffmpegOptions && packets == kFrames;
  }
  return ok ? 0 : 1;
}
