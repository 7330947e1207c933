// The MP4 writer beside the ffmpeg command line. Front recordings at
// 1920x1080, 30 frames a second, with sound and a subtitle text every
// 100 ms, made once from the hardware encoder's stand-in and FFmpeg's AAC
// encoder (capture times kept), are written by RecordEncoder into a 40 MiB
// slot that holds an older recording; beside it, the same streams copied by
//   ffmpeg -i <the writer's file> -map 0 -c copy -movflags <the writer's>
//          -truncate 0 -f mp4 <slot>
// Sides alternate over the rounds; the medians of CPU time per second of
// media of each side, their ratio (the writer's goal: at most 1.0) and the
// writer's write calls per second of media. Then the time Seal takes on a
// slot holding a 60 s recording cut inside its last fragment, and the time
// of one subtitle collector pass (board reads and the JSON text; the encode
// stage runs one every 33 ms).
//
// usage: mp4_writer_bench [--rounds N] [--seconds S]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_measure.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/record/record_encoder.h"
#include "main/kora/record/record_storage.h"
#include "main/kora/record/subtitle_collector.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/record/record_packets.h"


namespace {

using Steady = std::chrono::steady_clock;

constexpr long kSecond = kRecordTestSecond;

// Write calls of this process so far (/proc/self/io "syscw").
long WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

// A slot as the card holds it: an older recording's bytes, the repair
// block at its end.
std::string SlotBytes() {
  std::string bytes(RecordStorage::kSlotFileSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  return bytes;
}

void LayOutSlot(const std::string& path) {
  const std::string bytes = SlotBytes();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Result {
  double cpu = 0;  // seconds
  long writes = 0;
};

Result RunWriter(const __recorder_type& spec, TestStreams& streams, const std::vector<RecordedPacket>& packets,
                 const std::string& slot) {
  LayOutSlot(slot);
  Result result;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const long writesBefore = WriteCalls();
  {
    RecordEncoder writer(&spec, &streams);
    if (!writer.Open(slot.c_str(), 0) || WriteRecording(writer, packets) != packets.size() || writer.Close(0) != 0) {
      std::fprintf(stderr, "mp4_writer_bench: the writer failed\n");
      return result;
    }
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  result.cpu = bench::CpuSeconds(after) - bench::CpuSeconds(before);
  result.writes = WriteCalls() - writesBefore;
  return result;
}

Result RunFfmpeg(const std::string& input, const std::string& slot) {
  LayOutSlot(slot);
  Result result;
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input, "-map", "0", "-c", "copy",
                                   "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-truncate", "0",
                                   "-f", "mp4", slot};
  const bench::ChildRun run = bench::RunChild(args);
  if (!run.ok) {
    std::fprintf(stderr, "mp4_writer_bench: ffmpeg failed\n");
    return result;
  }
  result.cpu = bench::CpuSeconds(run.usage);
  return result;
}

// Seal on a slot holding a recording of `seconds` cut inside its last
// fragment; a fresh copy for each timing.
double SealSeconds(int seconds, int rounds) {
  VideoPackets video(320, 240, 500000);
  AudioPackets audio;
  TestStreams streams(&video, nullptr, &audio);
  const __recorder_type spec = RecordTestSpec(320, 240, 120000);
  const std::vector<RecordedPacket> packets = Recording(video, &audio, kSecond, Feed{0, seconds * 1000, 0});
  const std::string slot = RecordTestPath("seal-source.mp4");
  LayOutSlot(slot);
  {
    RecordEncoder writer(&spec, &streams);
    if (!writer.Open(slot.c_str(), 0) || WriteRecording(writer, packets) != packets.size()) return -1;
  }
  std::string bytes(RecordStorage::kSlotFileSize, '\0');
  std::ifstream(slot, std::ios::binary).read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  // Cut as by a power loss inside the last fragment's media data: the slot's
  // older bytes from there on.
  const size_t trailer = bytes.find("mfra");
  if (trailer == std::string::npos || trailer < 10000) return -1;
  const std::string older = SlotBytes();
  bytes.replace(trailer - 10000, std::string::npos, older, trailer - 10000, std::string::npos);
  const std::string cut = RecordTestPath("seal-cut.mp4");
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const Steady::time_point start = Steady::now();
    const int sealed = RecordEncoder::Seal(cut.c_str());
    times.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    if (sealed != 0) return -1;
  }
  return bench::Median(times);
}

// One collector pass on a real board and settings.
double CollectorPassSeconds() {
  Singleton<SharedManager>::Instance()->Init();
  ConfigManager::Instance()->WriteSerial("21030c410752550119");
  SharedData* board = SharedManager::Board();
  if (board == nullptr) return -1;
  board->SetSpeed(88);
  board->GpsValid = true;
  board->SetLaLongitude(37.56654, 126.97797);
  const SubtitleCollector collector(DrivingDataSources::Process());
  std::vector<double> times;
  size_t bytes = 0;
  for (int pass = 0; pass < 2000; ++pass) {
    const Steady::time_point start = Steady::now();
    bytes += collector.Build().size();
    times.push_back(std::chrono::duration<double>(Steady::now() - start).count());
  }
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
  return bytes > 0 ? bench::Median(times) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int seconds = 20;
  if (!bench::ParseRoundsAndSeconds(argc, argv, "mp4_writer_bench", &rounds, &seconds)) return 2;

  VideoPackets video(1920, 1080, 4823449, 64);
  AudioPackets audio;
  if (!video.ok() || !audio.ok()) {
    std::fprintf(stderr, "mp4_writer_bench: no encoder\n");
    return 1;
  }
  TestStreams streams(&video, nullptr, &audio);
  const __recorder_type spec = RecordTestSpec(1920, 1080, 120000);
  const std::vector<RecordedPacket> packets = Recording(video, &audio, kSecond, Feed{0, seconds * 1000, 0});
  size_t bytes = 0;
  for (const RecordedPacket& packet : packets) bytes += static_cast<size_t>(packet.packet->packet->size);
  // The writer's own file is ffmpeg's input.
  const std::string input = RecordTestPath("input.mp4");
  {
    RecordEncoder writer(&spec, &streams);
    if (!writer.Open(input.c_str(), 0) || WriteRecording(writer, packets) != packets.size() || writer.Close(0) != 0) {
      std::fprintf(stderr, "mp4_writer_bench: the writer failed\n");
      return 1;
    }
  }

  std::vector<double> writerCpu, ffmpegCpu, writes;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((round + turn) % 2 == 0) {
        const Result result = RunWriter(spec, streams, packets, RecordTestPath("writer-slot.mp4"));
        writerCpu.push_back(result.cpu / seconds);
        writes.push_back(static_cast<double>(result.writes) / seconds);
      } else {
        ffmpegCpu.push_back(RunFfmpeg(input, RecordTestPath("ffmpeg-slot.mp4")).cpu / seconds);
      }
    }
  }
  const double ratio = bench::Median(ffmpegCpu) > 0 ? bench::Median(writerCpu) / bench::Median(ffmpegCpu) : 0;
  std::printf("MP4 writer beside ffmpeg -c copy: %d s of 1920x1080 30 fps video (%.1f Mbit/s), AAC and subtitles "
              "into a 40 MiB slot, %d rounds (medians)\n",
              seconds, static_cast<double>(bytes) * 8 / seconds / 1e6, rounds);
  std::printf("  CPU a second of media: writer %.2f ms, ffmpeg %.2f ms, ratio %.2f (goal <= 1.0)\n",
              1000 * bench::Median(writerCpu), 1000 * bench::Median(ffmpegCpu), ratio);
  std::printf("  writer's write calls a second of media: %.1f\n", bench::Median(writes));
  const double seal = SealSeconds(60, rounds);
  std::printf("  Seal of a 60 s slot cut in its last fragment: %.3f ms\n", 1000 * seal);
  const double pass = CollectorPassSeconds();
  std::printf("  subtitle collector pass (board reads and JSON text): %.1f us\n", 1e6 * pass);
  return ratio > 0 && seal >= 0 && pass >= 0 ? 0 : 1;
}
