// The whole recording road in one process beside the ffmpeg command line:
// 1920x1080 NV12 frames handed to CodecManager::SetFrame at 30 a second,
// the microphone read by SDL's disk capture from a 22050 Hz file, and
// RecordManager writing normal files into the slots of a simulated card;
// then the same frames and sound through
//   ffmpeg -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 30 -stream_loop -1 -i frames.nv12
//          -f s16le -ar 22050 -ac 1 -i mic.raw -t S
//          -c:v libx264 -threads 1 -preset ultrafast -tune zerolatency -profile:v main
//          -x264-params <the stand-in's options> -c:a aac -b:a 132300 -ar 22050 -ac 1
//          -movflags frag_keyframe+empty_moov+default_base_moof -truncate 0 -f mp4 <slot>
// The reference's AAC runs at the recorder's rate (CodecManager::AacBitRate
// for FFmpeg's own encoder, which both sides use): left to its default
// (69 kb/s for mono) it spends about a fifth of the instructions a frame,
// about 8 % of the whole road's work, and the two would not do the same job.
// Per row (the recording settings' bit rates, and 8 Mb/s, which no setting
// gives: the encode stage is set up at that rate before the recorder comes)
// and side, the medians over the rounds (sides alternate) of the CPU
// seconds per recorded second (ffprobe's durations), the video frames in the
// files and the CPU milliseconds per frame (frames a loaded machine dropped
// before the encoder cost nothing), and the peak memory (VmHWM; the
// pipeline's is reset before each of its runs and counts the frames it
// reads, mapped here), with the ratios of the CPU figures (goal: at most
// 1.0).
//
// Runs in namespaces of its own (scripts/bench: enter-namespaces) with a
// board root, its card and the simulated executor.
//
// For a profiler (valgrind --tool=callgrind, whose instruction counts hold
// on a loaded machine): "--profile ROW" runs only the pipeline, once, on
// row ROW (0, 1, 2 as printed), handing each frame over only when the
// encode stage has taken the one before (frames 1/30 s apart on their
// stamps), so a slowed process drops none and every frame is encoded;
// "--ffmpeg-command ROW" prints the reference's command line for the same
// row, to be run under the same profiler.
//
// usage: record_pipeline_bench [--rounds N] [--seconds S]
//        record_pipeline_bench --profile ROW [--seconds S]
//        record_pipeline_bench --ffmpeg-command ROW [--seconds S] (paths as printed)
#include <SDL2/SDL.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_measure.h"
#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/record/codec_manager.h"
#include "main/kora/record/record_manager.h"
#include "main/kora/record/record_storage.h"
#include "main/kora/record/record_types.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/platform_clock.h"
#include "platform/x264_settings.h"
#include "tests/support/executor_process.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_root.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kRate = 30;
constexpr int kLoopFrames = 60;  // distinct frames, fed in a loop
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFullHdCamera = 0x11;

struct Row {
  uint8_t recBitrate;  // the setting
  uint32_t bitRate;
  bool encoderOnly;  // a rate of no setting: only the encoders run at it
};
constexpr Row kRows[] = {{0, 4823449, false}, {1, 3145728, false}, {0, 8000000, true}};

// The encode stage set up ahead of the recorder with the normal profile of
// the row's setting at the row's rate; the recorder's own set-up then finds
// it done. The files' headers still name the setting's rate, which changes
// nothing of the work.
void SetUpEncodersAt(const Row& row) {
  RecordSpecSet specs = RecordSpecs(*ConfigManager::Instance()->GetCalibConf(), kFullHdCamera);
  __recorder_type& normal = specs[RECORD_KIND_NORMAL];
  for (__recorder_channel_type& channel : normal.channel) channel.bitRate = row.bitRate;
  CodecManager::Instance()->Init(&normal);
}

struct Side {
  double cpuPerSecond = 0;  // CPU seconds per recorded second
  double recorded = 0;      // seconds
  long peakKiB = 0;
  int frames = 0;             // video frames in the files
  double cpuPerFrame = 0;     // CPU milliseconds per recorded frame
};

// Counts the file's video frames into `side` (frames a loaded machine
// dropped before encoding cost nothing, so the CPU a frame is the figure
// that compares whatever the load).
void AddFrames(const std::string& path, Side* side) {
  if (const std::optional<VideoStreamProbe> probe = ProbeVideoStream(path)) side->frames += probe->frames;
}

void SetPerFrame(double cpuSeconds, Side* side) {
  if (side->frames > 0) side->cpuPerFrame = 1000.0 * cpuSeconds / side->frames;
}

double Duration(const std::string& path) {
  return FfprobeSeconds(FfprobeJson("-show_format", path)["format"]["duration"]);
}

bool Make(const std::string& command) {
  std::string output;
  if (RunTool(command, &output, true)) return true;
  std::fprintf(stderr, "record_pipeline_bench: %s: %s\n", command.c_str(), output.c_str());
  return false;
}

// The looped frames, mapped.
class Frames {
 public:
  explicit Frames(const std::string& path) : mBytes(static_cast<size_t>(kWidth) * kHeight * 3 / 2) {
    if (!Make("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
              std::to_string(kLoopFrames) + " -pix_fmt nv12 -f rawvideo " + ShellQuoted(path))) {
      return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* map = mmap(nullptr, mBytes * kLoopFrames, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (map != MAP_FAILED) mData = static_cast<uint8_t*>(map);
  }
  ~Frames() {
    if (mData != nullptr) munmap(mData, mBytes * kLoopFrames);
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;
  bool ok() const { return mData != nullptr; }
  uint8_t* Frame(int index) const { return mData + static_cast<size_t>(index % kLoopFrames) * mBytes; }

 private:
  size_t mBytes;
  uint8_t* mData = nullptr;
};

std::set<std::string> NormalFiles() {
  std::set<std::string> names;
  for (const _file_info_type& file : RecordStorage::Instance()->FileList(RECORD_TYPE_NOR)) {
    if (RecordStorage::GetFileStartTime(file.name) != 0) names.insert(file.name);
  }
  return names;
}

// The pipeline: the recorder (which sets the encode stage up), both
// threads, the card checked, `seconds` of frames at 30 a second; with
// `throttled` (a profiler slows the process down) each frame waits until the
// encode stage has taken the one before and carries the stamp of its place
// in the sequence.
Side RunPipeline(const TestRoot& root, const Row& row, const Frames& frames, int seconds, bool throttled) {
  Side side;
  ConfigManager::Instance()->GetCalibConf()->DVR.RecBitrate = row.recBitrate;
  const std::set<std::string> before = NormalFiles();
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM from here
  if (row.encoderOnly) SetUpEncodersAt(row);
  RecordManager::Adopt(new RecordManager(Clock::System(), kFullHdCamera));
  RecordManager* recorder = RecordManager::Peek();
  CodecManager* codec = CodecManager::Peek();
  if (codec == nullptr || codec->Start(0, 0) != 0 || recorder->Start(0, 0) != 0) return side;
  recorder->Send(RECORD_MSG_INIT);
  // The window starts once recording runs (the card's check comes first).
  SharedData* board = SharedManager::Board();
  while (recorder->GetCheckStorage() == 0 || board == nullptr || !board->GetRecord()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  V4L2BUF_t frame{};
  frame.width = kWidth;
  frame.height = kHeight;
  rusage start{};
  getrusage(RUSAGE_SELF, &start);
  const Steady::time_point begin = Steady::now();
  const timeval wallBegin = PlatformClock::WallNow();
  for (int i = 0; i < seconds * kRate; ++i) {
    timeval now{};
    if (throttled) {
      while (codec->PendingFrames(0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int64_t us = static_cast<int64_t>(wallBegin.tv_usec) + 1000000LL * i / kRate;
      now.tv_sec = wallBegin.tv_sec + static_cast<time_t>(us / 1000000);
      now.tv_usec = static_cast<suseconds_t>(us % 1000000);
    } else {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000LL * i / kRate));
      now = PlatformClock::WallNow();
    }
    frame.vir_y = frames.Frame(i);
    frame.tv_sec = static_cast<uint32_t>(now.tv_sec);
    frame.tv_usec = static_cast<uint32_t>(now.tv_usec);
    codec->SetFrame(&frame, 0);
  }
  const Steady::time_point deadline = Steady::now() + std::chrono::seconds(throttled ? 600 : 30);
  while (codec->Queue(CodecManager::NOR_FRONT_VIDEO).Size() > 1 && Steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  recorder->ThreadStop();
  rusage end{};
  getrusage(RUSAGE_SELF, &end);
  side.peakKiB = bench::PeakResidentKiB("self");
  RecordManager::Destroy();
  CodecManager::Destroy();

  for (const std::string& name : NormalFiles()) {
    if (before.count(name) == 0) {
      side.recorded += Duration(root.Path("/mnt/sdcard/NOR/" + name));
      AddFrames(root.Path("/mnt/sdcard/NOR/" + name), &side);
    }
  }
  const double cpu = bench::CpuSeconds(end) - bench::CpuSeconds(start);
  if (side.recorded > 0) side.cpuPerSecond = cpu / side.recorded;
  SetPerFrame(cpu, &side);
  return side;
}

// The reference's command line into a slot file of the same card.
std::vector<std::string> FfmpegCommand(const Row& row, const std::string& frames, const std::string& mic,
                                       const std::string& slot, int seconds) {
  return {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30",
      "-stream_loop", "-1", "-i", frames, "-f", "s16le", "-ar", "22050", "-ac", "1", "-i", mic,
      "-t", std::to_string(seconds), "-c:v", "libx264", "-threads", "1", "-preset", X264Settings::kPreset,
      "-tune", X264Settings::kTune, "-profile:v", "main", "-x264-params", X264Settings::OptionText(bench::RecordingEncoderParam(row.bitRate)),
      "-c:a", "aac", "-b:a", std::to_string(CodecManager::AacBitRate(true)), "-ar", "22050", "-ac", "1", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
      "-truncate", "0", "-f", "mp4", slot};
}

Side RunFfmpeg(const Row& row, const std::string& frames, const std::string& mic, const std::string& slot,
               int seconds) {
  Side side;
  const bench::ChildRun run = bench::RunChild(FfmpegCommand(row, frames, mic, slot, seconds));
  if (!run.ok) return side;
  side.peakKiB = run.peakKiB;
  side.recorded = Duration(slot);
  AddFrames(slot, &side);
  if (side.recorded > 0) side.cpuPerSecond = bench::CpuSeconds(run.usage) / side.recorded;
  SetPerFrame(bench::CpuSeconds(run.usage), &side);
  return side;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int seconds = 10;
  // "--profile ROW" and "--ffmpeg-command ROW" taken out; the rest as usual.
  int profileRow = -1;
  int commandRow = -1;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const bool profile = std::strcmp(argv[i], "--profile") == 0;
    if ((profile || std::strcmp(argv[i], "--ffmpeg-command") == 0) && i + 1 < argc) {
      const int row = std::atoi(argv[++i]);
      if (row < 0 || row >= static_cast<int>(std::size(kRows))) {
        std::fprintf(stderr, "record_pipeline_bench: rows are 0 to %zu\n", std::size(kRows) - 1);
        return 2;
      }
      (profile ? profileRow : commandRow) = row;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!bench::ParseRoundsAndSeconds(static_cast<int>(rest.size()), rest.data(), "record_pipeline_bench", &rounds,
                                    &seconds)) {
    return 2;
  }
  if (!ExecutorProcess::InOwnNamespaces()) {
    std::fprintf(stderr, "record_pipeline_bench: run it in namespaces of its own (sim/board/enter-namespaces)\n");
    return 2;
  }
  TestRoot root;
  ExecutorProcess executor(root);
  if (!executor.Start()) {
    std::fprintf(stderr, "record_pipeline_bench: the executor did not start: %s\n", executor.Output().c_str());
    return 1;
  }
  const std::string mic = root.Path("/tmp/mic.raw");
  const std::string framesPath = root.Path("/tmp/frames.nv12");
  if (!Make("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=" +
            std::to_string(seconds * rounds * 2 + 30) + " -f s16le -ac 1 " + ShellQuoted(mic))) {
    return 1;
  }
  Frames frames(framesPath);
  if (!frames.ok()) return 1;
  // The microphone: SDL's disk capture reads the file at its own pace.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILEIN", mic.c_str(), 1);
  setenv("SDL_DISKAUDIOFILE", root.Path("/tmp/played.raw").c_str(), 1);
  if (SDL_Init(SDL_INIT_AUDIO) != 0) {
    std::fprintf(stderr, "record_pipeline_bench: SDL audio: %s\n", SDL_GetError());
    return 1;
  }
  if (!Singleton<SharedManager>::Instance()->Init() || !ConfigManager::Instance()->Init()) return 1;
  calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  conf.DVR.RecResolution = 0;
  conf.DVR.VoiceRecording = true;
  conf.DVR.DrivingLog = true;
  DeviceSdcard& card = *DeviceSdcard::Instance();
  if (card.Mount() == DeviceSdcard::kNeedFormat && (card.Format(false) != 0 || !card.MountVfat(false, nullptr))) {
    std::fprintf(stderr, "record_pipeline_bench: the simulated card could not be laid out\n");
    return 1;
  }
  RecordStorage::SetStorageRatio();
  const std::string slot = root.Path("/mnt/sdcard/ffmpeg-slot.mp4");
  {
    std::ofstream(slot).close();
    std::filesystem::resize_file(slot, RecordStorage::kSlotFileSize);
  }

  if (commandRow >= 0) {
    for (const std::string& arg : FfmpegCommand(kRows[commandRow], framesPath, mic, slot, seconds)) {
      std::printf("%s ", arg.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
    // The files stay while the reference runs: the bench waits for a line.
    std::fprintf(stderr, "record_pipeline_bench: press Enter when done\n");
    std::getchar();
    SDL_Quit();
    return 0;
  }
  if (profileRow >= 0) {
    const Side ours = RunPipeline(root, kRows[profileRow], frames, seconds, true);
    std::printf("profiled pipeline, row %d (%u bit/s): %d video frames in the files, %.1f s recorded\n", profileRow,
                kRows[profileRow].bitRate, ours.frames, ours.recorded);
    SDL_Quit();
    return 0;
  }

  std::printf("recording road beside ffmpeg: %d s of 1920x1080 testsrc2 at 30 fps with 22050 Hz sound into card "
              "slots, %d rounds (medians)\n",
              seconds, rounds);
  for (const Row& row : kRows) {
    std::vector<double> oursCpu, ffmpegCpu, oursPeak, ffmpegPeak, oursRecorded, ffmpegRecorded;
    std::vector<double> oursFrames, ffmpegFrames, oursPerFrame, ffmpegPerFrame;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((round + turn) % 2 == 0) {
          const Side ours = RunPipeline(root, row, frames, seconds, false);
          oursCpu.push_back(ours.cpuPerSecond);
          oursPeak.push_back(static_cast<double>(ours.peakKiB));
          oursRecorded.push_back(ours.recorded);
          oursFrames.push_back(ours.frames);
          oursPerFrame.push_back(ours.cpuPerFrame);
        } else {
          const Side reference = RunFfmpeg(row, framesPath, mic, slot, seconds);
          ffmpegCpu.push_back(reference.cpuPerSecond);
          ffmpegPeak.push_back(static_cast<double>(reference.peakKiB));
          ffmpegRecorded.push_back(reference.recorded);
          ffmpegFrames.push_back(reference.frames);
          ffmpegPerFrame.push_back(reference.cpuPerFrame);
        }
      }
    }
    const double ratio = bench::Median(ffmpegCpu) > 0 ? bench::Median(oursCpu) / bench::Median(ffmpegCpu) : 0;
    if (row.encoderOnly) {
      std::printf("\n%u bit/s (no setting: the encoders at this rate, RecBitrate %u otherwise)\n", row.bitRate,
                  row.recBitrate);
    } else {
      std::printf("\n%u bit/s (RecBitrate %u)\n", row.bitRate, row.recBitrate);
    }
    std::printf("  CPU-s a recorded second: recorder %.3f, ffmpeg %.3f, ratio %.2f (goal <= 1.0)\n", bench::Median(oursCpu),
                bench::Median(ffmpegCpu), ratio);
    std::printf("  recorded: recorder %.1f s, ffmpeg %.1f s; peak memory: recorder %.1f MiB (the frames read, "
                "%.1f MiB, included), ffmpeg %.1f MiB\n",
                bench::Median(oursRecorded), bench::Median(ffmpegRecorded), bench::Median(oursPeak) / 1024,
                static_cast<double>(kWidth) * kHeight * 3 / 2 * kLoopFrames / (1024 * 1024), bench::Median(ffmpegPeak) / 1024);
    const double frameRatio =
        bench::Median(ffmpegPerFrame) > 0 ? bench::Median(oursPerFrame) / bench::Median(ffmpegPerFrame) : 0;
    std::printf("  video frames in the files: recorder %.0f, ffmpeg %.0f; CPU-ms a frame: recorder %.2f, ffmpeg %.2f, "
                "ratio %.2f\n",
                bench::Median(oursFrames), bench::Median(ffmpegFrames), bench::Median(oursPerFrame),
                bench::Median(ffmpegPerFrame), frameRatio);
  }
  SDL_Quit();
  return 0;
}
