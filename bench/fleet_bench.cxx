// The fleet back-end's work on the warning thread, each beside its outside
// reference: SnapshotSD's store write of a 100 KB JPEG beside one pwrite of
// the same record bytes; a warning's Snapshot while its JPEG is pending;
// VodIvo's makeSnapshot of the algorithm's stored frame beside
// SaveImageManager::saveJPEG alone and cjpeg on the same 784x441 picture;
// crc16 over 8 KiB beside Boost's CRC-16/CCITT-FALSE; and the DLC and Geotab
// framing of a 100 KB snapshot beside its time on the 115200-baud line.
// makeSnapshot reaches the simulated algorithm's fixed segment key: run in
// its own IPC namespace,
//   sim/board/enter-namespaces build/bench/bin/fleet_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_measure.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/fleet/dlc_frames.h"
#include "main/kora/fleet/fms_common.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/fleet/geotab_frames.h"
#include "main/kora/fleet/snapshot_sd_manager.h"
#include "main/kora/fleet/vidori_fms_manager.h"
#include "main/kora/fleet/vidori_manager.h"
#include "main/kora/fleet/vidori_send_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "sim/camera/pattern_source.h"
#include "sim/common/frame_mark.h"
#include "tests/support/board_process.h"
#include "tests/support/fast_ipc_timing.h"
#include "tests/support/monitoring_singletons.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr size_t kJpeg = 100 * 1000;

// A board root of its own with one 40 MiB storage file, removed when the
// program ends.
class BenchRoot {
 public:
  BenchRoot() {
    mPath = std::filesystem::temp_directory_path().string() + "/kora7-fleet-bench.XXXXXX";
    if (mkdtemp(&mPath[0]) == nullptr) std::abort();
    std::filesystem::create_directories(mPath + "/mnt/sdcard/SNP");
    std::filesystem::create_directories(mPath + "/tmp");
    const int fd = open((mPath + "/mnt/sdcard/SNP/SNP_Storage_000000.dat").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, SnapshotSDManager::kFileSize) != 0) std::abort();
    close(fd);
    setenv("KORA7_ROOT", mPath.c_str(), 1);
  }
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

const std::string& Root() {
  static const BenchRoot root;
  return root.path();
}

std::vector<uint8_t> Jpeg() {
  std::vector<uint8_t> bytes(kJpeg);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  return bytes;
}

void BM_StoreWrite(benchmark::State& state) {
  Root();
  SnapshotSDManager store;
  store.clearStorage(0);
  const std::vector<uint8_t> jpeg = Jpeg();
  for (auto _ : state) {
    SNP_FILE record = MakeSnpRecord(jpeg.data(), jpeg.size(), SnpBlockFields(), SnapshotSDManager::kMaxBlocks);
    benchmark::DoNotOptimize(store.writeSnp(&record));
  }
}
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMicrosecond);

// The reference: the record's bytes in one pwrite.
void BM_StoreWriteReferencePwrite(benchmark::State& state) {
  const std::string path = Root() + "/mnt/sdcard/SNP/SNP_Storage_000000.dat";
  const std::vector<uint8_t> jpeg = Jpeg();
  const SNP_FILE record = MakeSnpRecord(jpeg.data(), jpeg.size(), SnpBlockFields(), SnapshotSDManager::kMaxBlocks);
  const std::vector<uint8_t> bytes(record.StoredSize(), 0x5A);
  const int fd = open(path.c_str(), O_WRONLY);
  off_t at = 25;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pwrite(fd, bytes.data(), bytes.size(), at));
    at = (at + static_cast<off_t>(bytes.size())) % (SnapshotSDManager::kFileSize - static_cast<off_t>(bytes.size()));
  }
  close(fd);
}
BENCHMARK(BM_StoreWriteReferencePwrite)->Unit(benchmark::kMicrosecond);

// A warning whose JPEG is still waiting: the call the warning thread makes.
void BM_SnapshotPending(benchmark::State& state) {
  const std::string file = Root() + "/tmp/event_image_drowsiness.jpg";
  const std::vector<uint8_t> jpeg = Jpeg();
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, jpeg.data(), jpeg.size()) != static_cast<ssize_t>(jpeg.size())) std::abort();
  close(fd);
  FMSManager fms;
  for (auto _ : state) fms.Snapshot(SNAPSHOT_DROWSINESS, false);
}
BENCHMARK(BM_SnapshotPending)->Unit(benchmark::kMicrosecond);

// The algorithm link as the device has it for a drowsiness snapshot: the
// simulated algorithm process in a root of its own, the monitoring bridge
// connected to it, one eyes-closed frame sent through it at speed (the
// algorithm keeps it in its segment), Ethernet up, and a VodIvo back-end
// adopted (its threads are not started: makeSnapshot only queues).
class SnapshotRig {
 public:
  static constexpr unsigned kDrowsinessMask = 0x1;  // makeSnapshot's kind 0

  SnapshotRig() { mError = SetUp(); }
  ~SnapshotRig() {
    VidoriManager::Destroy();
    VidoriSendManager::Destroy();
    VidoriFMSManager::Destroy();
    if (DsmManager* dsm = DsmManager::Peek()) dsm->DeinitDSM();
    DsmManager::Destroy();
    DestroyMonitoringSingletons();
  }
  SnapshotRig(const SnapshotRig&) = delete;
  SnapshotRig& operator=(const SnapshotRig&) = delete;

  // Empty when the rig stands, else what failed.
  const std::string& error() const { return mError; }
  const TestRoot& root() const { return mRoot; }
  // The algorithm's stored drowsiness frame (1280 x 720 luma).
  unsigned char* snapshot() const { return mSnapshot; }

 private:
  std::string SetUp() {
    if (!mAlgorithm.Start({TestPaths::Program("kora7-algorithm")}) || !mAlgorithm.WaitForOutput("serving")) {
      return "the simulated algorithm did not start";
    }
    if (!Singleton<SharedManager>::Instance()->Init() || !ConfigManager::Instance()->Init()) return "no board state";
    SharedData* board = SharedManager::Board();
    ConfigManager::Instance()->GetCalibConf()->DSM.TimeoutFeature = 0;
    DsmManager::Adopt(new DsmManager(FastIpcTiming(50, std::chrono::milliseconds(20))));
    DsmManager* dsm = DsmManager::Instance();
    dsm->InitDSM();
    if (!dsm->Api()->IsInitialized()) return "the monitoring bridge did not connect";
    // The algorithm gates its features by the vehicle word's speed.
    board->SetSpeed(60);
    mFrame = Picture();
    dsm->SetFrame(mFrame.data(), 1);
    if (!WaitUntil([board] { return board->GetPfid() == 0x10020; })) return "no eyes-closed result";
    mSnapshot = static_cast<unsigned char*>(dsm->GetEventSnapshot(static_cast<eKoraSnapshot>(kDrowsinessMask)));
    if (mSnapshot == nullptr || std::memcmp(mSnapshot, mFrame.data(), mFrame.size()) != 0) {
      return "the algorithm kept no drowsiness frame";
    }
    mNeighbours.SetEthConnect(true);
    VidoriManager::Adopt(new VidoriManager());
    return "";
  }

  // The simulated camera's picture with sensor-like noise (a flat picture
  // would flatter every JPEG encoder), the eyes-closed mark, and the
  // capture time in its first word, which the saver prints.
  static std::vector<uint8_t> Picture() {
    constexpr int kWidth = SaveImageManager::kFrameWidth;
    constexpr int kHeight = SaveImageManager::kFrameHeight;
    PatternSource source(kWidth, kHeight);
    std::vector<uint8_t> nv12(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    source.Render(nv12.data());
    uint32_t seed = 12345;
    for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight; ++i) {
      seed = seed * 1664525u + 1013904223u;
      nv12[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(nv12[i]) + static_cast<int>(seed >> 28) - 8, 0, 255));
    }
    FrameMarkData mark;
    mark.state = 1u << FrameMark::kEyesClosed;
    mark.sequence = 1;
    FrameMark::Paint(nv12.data(), nv12.data() + static_cast<size_t>(kWidth) * kHeight, kWidth, kHeight, mark);
    bytecodec::PutLe32(nv12.data(), static_cast<uint32_t>(std::time(nullptr)));
    nv12.resize(static_cast<size_t>(kWidth) * kHeight);
    return nv12;
  }

  TestRoot mRoot;
  BoardProcess mAlgorithm{mRoot, false};
  RecordingNeighbours mNeighbours;
  std::vector<uint8_t> mFrame;
  unsigned char* mSnapshot = nullptr;
  std::string mError;
};

// Standard output goes to /dev/null while it lives: the back-end logs each
// snapshot and queued message, which would break up the report.
class ConsoleSilenced {
 public:
  ConsoleSilenced() {
    std::fflush(stdout);
    mSaved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~ConsoleSilenced() {
    std::fflush(stdout);
    if (mSaved >= 0) {
      dup2(mSaved, STDOUT_FILENO);
      close(mSaved);
    }
  }
  ConsoleSilenced(const ConsoleSilenced&) = delete;
  ConsoleSilenced& operator=(const ConsoleSilenced&) = delete;

 private:
  int mSaved = -1;
};

long FileBytes(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : 0;
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// A drowsiness warning's makeSnapshot on the warning thread (the frame asked
// of the algorithm, scaled, labelled and written as a 784x441 JPEG, checked
// once, its event message queued) beside SaveImageManager::saveJPEG alone on
// the same frame and beside cjpeg (the same libjpeg-turbo at the saver's
// quality) on the same 784x441 picture, a process of its own each time; the
// cost of starting cjpeg is its run on an 8x8 picture, and "cjpeg_encode_us"
// the difference. Each round runs them in turn, so the machine's load falls
// on all alike. The row's time is makeSnapshot's; the counters hold the
// medians in microseconds and their ratios.
void BM_VidoriMakeSnapshot(benchmark::State& state) {
  // The saver's quality on a board whose camera identifier is 0 (the rig's).
  constexpr int kSaverQuality = 30;
  SnapshotRig rig;
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  const TestRoot& root = rig.root();
  SaveImageManager* saver = SaveImageManager::Instance();
  VidoriManager* vidori = VidoriManager::Instance();
  // The reference picture: the saver's own 784x441 snapshot of the frame.
  saver->SetImagePtr(rig.snapshot());
  saver->saveJPEG("/tmp/reference.jpg", 1);
  const std::string picture = root.Path("/tmp/reference.pgm");
  if (!bench::RunChildToEnd({"djpeg", "-grayscale", "-pnm", "-outfile", picture, root.Path("/tmp/reference.jpg")})
           .ok) {
    state.SkipWithError("djpeg could not read the saver's snapshot");
    return;
  }
  const std::string tiny = root.Path("/tmp/tiny.pgm");
  root.WriteFile("/tmp/tiny.pgm", "P5\n8 8\n255\n" + std::string(64, '\x80'));
  const std::string cjpegOut = root.Path("/tmp/cjpeg.jpg");
  const auto cjpeg = [&](const std::string& input) {
    return std::vector<std::string>{"cjpeg",    "-grayscale", "-quality", std::to_string(kSaverQuality),
                                    "-outfile", cjpegOut,     input};
  };
  std::vector<double> snapshots, saves, encodes, encodeCpu, starts;
  {
    ConsoleSilenced quiet;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      vidori->makeSnapshot(0);
      const double snapshot = MicrosecondsSince(start);
      start = std::chrono::steady_clock::now();
      saver->SetImagePtr(rig.snapshot());
      saver->saveJPEG("/tmp/alone.jpg", 1);
      saves.push_back(MicrosecondsSince(start));
      start = std::chrono::steady_clock::now();
      const bench::ChildRun empty = bench::RunChildToEnd(cjpeg(tiny));
      starts.push_back(MicrosecondsSince(start));
      start = std::chrono::steady_clock::now();
      const bench::ChildRun run = bench::RunChildToEnd(cjpeg(picture));
      encodes.push_back(MicrosecondsSince(start));
      encodeCpu.push_back(bench::CpuSeconds(run.usage) * 1e6);
      if (!run.ok || !empty.ok) {
        state.SkipWithError("cjpeg failed");
        break;
      }
      snapshots.push_back(snapshot);
      state.SetIterationTime(snapshot / 1e6);
    }
  }
  const size_t queued = VidoriSendManager::Instance()->queued();
  const double snapshot = bench::Median(snapshots);
  const double save = bench::Median(saves);
  const double run = bench::Median(encodes);
  const double encode = run - bench::Median(starts);
  state.counters["make_snapshot_us"] = snapshot;
  state.counters["save_jpeg_us"] = save;
  state.counters["cjpeg_us"] = run;
  state.counters["cjpeg_cpu_us"] = bench::Median(encodeCpu);
  state.counters["cjpeg_encode_us"] = encode;
  state.counters["over_save_jpeg"] = save > 0 ? snapshot / save : 0;
  state.counters["save_jpeg_over_cjpeg"] = run > 0 ? save / run : 0;
  state.counters["save_jpeg_over_cjpeg_encode"] = encode > 0 ? save / encode : 0;
  state.counters["over_cjpeg_encode"] = encode > 0 ? snapshot / encode : 0;
  state.counters["jpeg_bytes"] = static_cast<double>(FileBytes(root.Path("/tmp/alone.jpg")));
  state.counters["cjpeg_bytes"] = static_cast<double>(FileBytes(cjpegOut));
  state.counters["queued"] = static_cast<double>(queued);
}
BENCHMARK(BM_VidoriMakeSnapshot)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Crc16(benchmark::State& state) {
  const std::vector<char> data(8192, 'k');
  for (auto _ : state) benchmark::DoNotOptimize(crc16(data.data(), static_cast<int>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8192);
}
BENCHMARK(BM_Crc16)->Unit(benchmark::kMicrosecond);

void BM_Crc16ReferenceBoost(benchmark::State& state) {
  const std::vector<char> data(8192, 'k');
  for (auto _ : state) {
    boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> crc;
    crc.process_bytes(data.data(), data.size());
    benchmark::DoNotOptimize(crc.checksum());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8192);
}
BENCHMARK(BM_Crc16ReferenceBoost)->Unit(benchmark::kMicrosecond);

// The serial back-ends' framing of a 100 KB snapshot beside the time its
// frames take on the 115200-baud line (10 bits a byte): "line_ms" is that
// time, "of_line" the framing's time (per round, from `start`) over it.
void ReportLineShare(benchmark::State& state, size_t wireBytes, std::chrono::steady_clock::time_point start) {
  const double lineMs = static_cast<double>(wireBytes) * 10.0 / 115200.0 * 1000.0;
  const double roundMs = MicrosecondsSince(start) / 1000.0 / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["line_ms"] = lineMs;
  state.counters["of_line"] = lineMs > 0 ? roundMs / lineMs : 0;
}

void BM_DlcSnapshotFrames(benchmark::State& state) {
  const std::vector<uint8_t> jpeg = Jpeg();
  size_t wire = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    wire = 0;
    uint8_t block[DlcFrames::kMaxBlock];
    size_t offset = 0;
    bool first = true;
    while (first || offset < jpeg.size()) {
      const size_t head = first ? DlcFrames::kDateBytes : 0;
      const size_t take = std::min(DlcFrames::kMaxBlock - head, jpeg.size() - offset);
      std::memset(block, 0x07, head);
      std::memcpy(block + head, jpeg.data() + offset, take);
      const size_t length = DlcFrames::BlockLength(block, head + take);
      const std::vector<uint8_t> frame = DlcFrames::EncodeDlcSNP(DlcFrames::kSnpData, block, length);
      wire += frame.size();
      offset += length - head;
      first = false;
    }
    benchmark::DoNotOptimize(wire);
  }
  ReportLineShare(state, wire, start);
}
BENCHMARK(BM_DlcSnapshotFrames)->Unit(benchmark::kMicrosecond);

void BM_GeotabMimeBlocks(benchmark::State& state) {
  const std::vector<uint8_t> jpeg = Jpeg();
  size_t wire = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::vector<GeotabFrame> blocks = GeotabFrames::MimeBlocks("image/jpeg", jpeg.data(), jpeg.size());
    wire = 0;
    for (const GeotabFrame& block : blocks) wire += block.size();
    benchmark::DoNotOptimize(wire);
  }
  ReportLineShare(state, wire, start);
}
BENCHMARK(BM_GeotabMimeBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
