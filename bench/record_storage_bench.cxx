// The card's recording storage at start-up and for the fleet back-ends.
//
// The repair pass runs at every mount and delays the start: on a 64 GB card
// laid out as the device lays it out (about 1,500 sparse 40 MiB slots in
// the six folders, slots made by GenDummyFile) with 20 recordings taken
// over in NOR, the pass over NOR, EVT, DSM, SNP and FTP (GenRepairFile of
// each; RepairSdcard's last step, putting the user files back, is the SD
// card's and left out) is timed, per 1,000 files; then one take-over of the
// oldest NOR file.
//
// Extraction: a 60 s recording at 1280x720, 30 frames a second, with sound
// and subtitles, written by the MP4 writer into a slot; its 60 s cut by
// GetExtractMP4 beside the ffmpeg command line
//   ffmpeg -ss 0 -i <recording> -t 60 -c copy <piece>
// Sides alternate over the rounds; medians of wall and CPU time, their
// ratio (GetExtractMP4 / ffmpeg).
//
// usage: record_storage_bench [--rounds N]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/record/record_encoder.h"
#include "main/kora/record/record_storage.h"
#include "platform/mount_table.h"
#include "tests/main/kora/record/record_packets.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

constexpr uint64_t kCardBytes = 64ULL * 1000 * 1000 * 1000;
constexpr int kRecordings = 20;
constexpr long kStart = kRecordTestSecond;

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// A 64 GB card in the root's slot, mounted: the card's size stand-in reads
// the node the mount table names.
bool MountLargeCard(const TestRoot& root) {
  const std::string node = root.Path("/dev/mmcblk0p1");
  std::error_code error;
  std::filesystem::resize_file(node, kCardBytes, error);
  if (error) return false;
  return MountTable::Write(root.Path("/proc/mounts"), {{node, root.Path("/mnt/sdcard"), "vfat", "rw"}});
}

size_t FilesOnCard(const TestRoot& root) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.Path("/mnt/sdcard"))) {
    count += entry.is_regular_file() ? 1 : 0;
  }
  return count;
}

Timing RepairPass(RecordStorage& storage) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const Steady::time_point start = Steady::now();
  for (int dir = RECORD_TYPE_NOR; dir <= RECORD_TYPE_FTP; ++dir) storage.GenRepairFile(static_cast<__record_type>(dir));
  Timing timing;
  timing.wall = std::chrono::duration<double>(Steady::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  timing.cpu = CpuSeconds(after) - CpuSeconds(before);
  return timing;
}

Timing CutWithStorage(const std::string& source, const std::string& piece) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const Steady::time_point start = Steady::now();
  const int cut = RecordStorage::GetExtractMP4(source.c_str(), 0, 60, piece.c_str(), true);
  Timing timing;
  timing.wall = std::chrono::duration<double>(Steady::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  timing.cpu = CpuSeconds(after) - CpuSeconds(before);
  if (cut != 1) std::fprintf(stderr, "record_storage_bench: GetExtractMP4 failed\n");
  return timing;
}

Timing CutWithFfmpeg(const std::string& source, const std::string& piece) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "0", "-i", source,
                                   "-t", "60", "-c", "copy", piece};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Timing timing;
  const Steady::time_point start = Steady::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return timing;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "record_storage_bench: ffmpeg failed\n");
  }
  timing.wall = std::chrono::duration<double>(Steady::now() - start).count();
  timing.cpu = CpuSeconds(usage);
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: record_storage_bench [--rounds N]\n");
      return 2;
    }
  }
  setenv("TZ", "UTC", 1);
  TestRoot root;
  if (!ConfigManager::Instance()->Init() || !MountLargeCard(root)) {
    std::fprintf(stderr, "record_storage_bench: no board root\n");
    return 1;
  }
  RecordingNeighbours neighbours;
  RecordStorage::SetStorageRatio();
  RecordStorage& storage = *RecordStorage::Instance();
  for (int dir = RECORD_TYPE_NOR; dir < RECORD_TYPE_COUNT; ++dir) {
    std::filesystem::create_directories(root.Path(RecordStorage::dirs_[dir].path));
    storage.GenDummyFile(static_cast<__record_type>(dir));
  }
  // A 60 s recording for the extraction, then the rest, in NOR.
  VideoPackets video(1280, 720, 2000000, 64);
  AudioPackets audio;
  TestStreams streams(&video, nullptr, &audio);
  const __recorder_type spec = RecordTestSpec(1280, 720, 60000);
  const std::vector<RecordedPacket> packets = Recording(video, &audio, kStart, Feed{0, 60000, 0});
  std::vector<std::string> recordings;
  char path[RecordStorage::kPathSize];
  for (int i = 0; i < kRecordings; ++i) {
    neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, kStart + 60 * i);
    if (storage.GetOverWriteFile(RECORD_TYPE_NOR, path, "NOR") != 1) {
      std::fprintf(stderr, "record_storage_bench: no take-over\n");
      return 1;
    }
    recordings.push_back(path);
    if (i > 0) continue;
    RecordEncoder writer(&spec, &streams);
    if (!writer.Open(root.Path(path).c_str(), 0) || WriteRecording(writer, packets) != packets.size() ||
        writer.Close(0) != 0) {
      std::fprintf(stderr, "record_storage_bench: the writer failed\n");
      return 1;
    }
  }
  const size_t files = FilesOnCard(root);

  std::vector<double> repairWall, repairCpu;
  for (int round = 0; round < rounds; ++round) {
    const Timing pass = RepairPass(storage);
    repairWall.push_back(pass.wall);
    repairCpu.push_back(pass.cpu);
  }
  storage.ScanDirectory(RECORD_TYPE_NOR);
  neighbours.SetPacketTimestamp(PacketTimestampQueue::kNor, kStart + 60 * kRecordings);
  const Steady::time_point takeOverStart = Steady::now();
  const bool tookOver = storage.GetOverWriteFile(RECORD_TYPE_NOR, path, "NOR") == 1;
  const double takeOver = std::chrono::duration<double>(Steady::now() - takeOverStart).count();

  std::vector<double> ownWall, ownCpu, ffmpegWall, ffmpegCpu;
  const std::string ownPiece = root.Path("/tmp/own-piece.mp4");
  const std::string ffmpegPiece = root.Path("/tmp/ffmpeg-piece.mp4");
  for (int round = 0; round < rounds; ++round) {
    const bool ownFirst = round % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == ownFirst) {
        const Timing own = CutWithStorage(recordings[0], "/tmp/own-piece.mp4");
        ownWall.push_back(own.wall);
        ownCpu.push_back(own.cpu);
      } else {
        const Timing reference = CutWithFfmpeg(root.Path(recordings[0]), ffmpegPiece);
        ffmpegWall.push_back(reference.wall);
        ffmpegCpu.push_back(reference.cpu);
      }
    }
  }

  std::printf("record_storage_bench: 64 GB card, %zu files (%d recordings), %d rounds\n", files, kRecordings, rounds);
  std::printf("  repair pass (NOR, EVT, DSM, SNP, FTP): %.1f ms wall, %.1f ms CPU; per 1,000 files %.1f ms wall\n",
              Median(repairWall) * 1e3, Median(repairCpu) * 1e3, Median(repairWall) * 1e3 * 1000.0 / files);
  std::printf("  one take-over of the oldest NOR file: %.2f ms%s\n", takeOver * 1e3, tookOver ? "" : " (failed)");
  std::printf("  60 s piece of a 1280x720 recording: GetExtractMP4 %.1f ms wall, %.1f ms CPU (%zu bytes)\n",
              Median(ownWall) * 1e3, Median(ownCpu) * 1e3,
              static_cast<size_t>(std::filesystem::exists(ownPiece) ? std::filesystem::file_size(ownPiece) : 0));
  std::printf("                                       ffmpeg -ss -t -c copy %.1f ms wall, %.1f ms CPU (%zu bytes)\n",
              Median(ffmpegWall) * 1e3, Median(ffmpegCpu) * 1e3,
              static_cast<size_t>(std::filesystem::exists(ffmpegPiece) ? std::filesystem::file_size(ffmpegPiece) : 0));
  std::printf("  ratio GetExtractMP4 / ffmpeg: %.2f wall, %.2f CPU\n", Median(ownWall) / Median(ffmpegWall),
              Median(ownCpu) / Median(ffmpegCpu));
  RecordStorage::Destroy();
  ConfigManager::Destroy();
  return 0;
}
