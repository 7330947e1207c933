// The fleet back-end's work on the warning thread, each beside its outside
// reference: SnapshotSD's store write of a 100 KB JPEG beside one pwrite of
// the same record bytes; a warning's Snapshot while its JPEG is pending;
// crc16 over 8 KiB beside Boost's CRC-16/CCITT-FALSE; and the DLC and Geotab
// framing of a 100 KB snapshot beside its time on the 115200-baud line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/dlc_frames.h"
#include "main/kora/fleet/fms_common.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/fleet/geotab_frames.h"
#include "main/kora/fleet/snapshot_sd_manager.h"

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
// time (the ratio is the benchmark's time over it).
void ReportLineShare(benchmark::State& state, size_t wireBytes) {
  state.counters["line_ms"] = static_cast<double>(wireBytes) * 10.0 / 115200.0 * 1000.0;
}

void BM_DlcSnapshotFrames(benchmark::State& state) {
  const std::vector<uint8_t> jpeg = Jpeg();
  size_t wire = 0;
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
  ReportLineShare(state, wire);
}
BENCHMARK(BM_DlcSnapshotFrames)->Unit(benchmark::kMicrosecond);

void BM_GeotabMimeBlocks(benchmark::State& state) {
  const std::vector<uint8_t> jpeg = Jpeg();
  size_t wire = 0;
  for (auto _ : state) {
    const std::vector<GeotabFrame> blocks = GeotabFrames::MimeBlocks("image/jpeg", jpeg.data(), jpeg.size());
    wire = 0;
    for (const GeotabFrame& block : blocks) wire += block.size();
    benchmark::DoNotOptimize(wire);
  }
  ReportLineShare(state, wire);
}
BENCHMARK(BM_GeotabMimeBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
