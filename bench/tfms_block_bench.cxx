// The Teltonika back-end's work per frame, each beside the time the frame
// takes on the line at 921600 baud (10 bits a byte), its outside bound: a
// download block of the largest frame (cut from the byte stream, CRC
// checked, written, ACK queued), an upload block (2048 bytes read, framed,
// CRC made, queued) and the event report ten times a second (built and
// queued). "of_line" is the share of the line time the work takes, on the
// processor time (7.5m: 0.75 %).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "main/kora/base/clock.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/tfms_transfers.h"
#include "main/kora/fleet/tfms_tx_manager.h"
#include "main/kora/fleet/tframe_cutter.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/teltonika_frames.h"
#include "tests/support/test_root.h"

namespace {

using teltonika::Bytes;

constexpr double kBaud = 921600;
constexpr size_t kBlockHead = 6;  // a download block's data length, 2 bytes, block index
constexpr size_t kDownloadData = TPacket::kMaxLength - 3 - kBlockHead;
constexpr size_t kUploadFrame = TFMSTransfers::kBlock + 14;  // data + 7 of L + 7 of frame
constexpr size_t kReportFrame = 43;
constexpr uint32_t kBlocks = 1000;  // a download or upload starts again after these

double LineSeconds(size_t frameBytes) { return static_cast<double>(frameBytes) * 10.0 / kBaud; }

// The share of `frameBytes`' line time one iteration took.
benchmark::Counter OfLine(const benchmark::State& state, size_t frameBytes) {
  return benchmark::Counter(static_cast<double>(state.iterations()) * LineSeconds(frameBytes),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The bytes of one frame, as the port gives them.
class MemorySource : public TFrameCutter::Source {
 public:
  void Set(const Bytes& bytes) {
    mBytes = &bytes;
    mAt = 0;
  }
  ssize_t Read(uint8_t* into, size_t size) override {
    const size_t take = std::min(size, mBytes->size() - mAt);
    std::memcpy(into, mBytes->data() + mAt, take);
    mAt += take;
    return static_cast<ssize_t>(take);
  }
  bool Wait(int /*ms*/) override { return false; }

 private:
  const Bytes* mBytes = nullptr;
  size_t mAt = 0;
};

void DrainSent() {
  TPacket out;
  while (TFMSTxManager::Instance()->getSendMessage(&out) == 1) {
  }
}

void BM_TeltonikaDownloadBlock(benchmark::State& state) {
  TestRoot root;
  TFMSTransfers transfers(
      Clock::System(), [](const std::string&) { return 0; }, [](int, uint16_t, uint8_t) {});
  Bytes start(11, 0);
  bytecodec::PutLe32(start.data() + 3, static_cast<uint32_t>(kDownloadData * kBlocks));
  bytecodec::PutLe32(start.data() + 7, kBlocks);
  const TPacket startPacket = teltonika::Packet(teltonika::Frame(1, 0x80, start));
  std::vector<Bytes> blocks;
  for (uint32_t index = 0; index < kBlocks; ++index) {
    Bytes payload(kBlockHead + kDownloadData, static_cast<uint8_t>(index));
    bytecodec::PutLe16(payload.data(), static_cast<uint16_t>(kDownloadData));
    bytecodec::PutLe16(payload.data() + 4, static_cast<uint16_t>(index));
    blocks.push_back(teltonika::Frame(1, 0x81, payload));
  }
  MemorySource source;
  TFrameCutter cutter;
  TPacket packet;
  uint32_t next = kBlocks - 1;  // starts the download at once
  for (auto _ : state) {
    if (next == kBlocks - 1) {  // the last block would end it: a new download
      state.PauseTiming();
      transfers.OnDownloadStart(startPacket);
      DrainSent();
      next = 0;
      state.ResumeTiming();
    }
    source.Set(blocks[next++]);
    if (!cutter.Cut(source, &packet) || CRC_Check(&packet) != 1) state.SkipWithError("frame not cut");
    transfers.OnDownloadBlock(packet);
    DrainSent();
  }
  state.counters["of_line"] = OfLine(state, blocks.front().size());
}
BENCHMARK(BM_TeltonikaDownloadBlock)->Unit(benchmark::kMicrosecond);

void BM_TeltonikaUploadBlock(benchmark::State& state) {
  TestRoot root;
  TFMSTransfers transfers(
      Clock::System(), [](const std::string&) { return 0; }, [](int, uint16_t, uint8_t) {});
  const std::string picture(TFMSTransfers::kBlock * kBlocks, 'p');
  const TPacket ack = teltonika::Packet(teltonika::Frame(1, 0xF5, {0x03, 0, 0}));
  uint32_t sent = kBlocks;  // starts an upload at once
  for (auto _ : state) {
    if (sent == kBlocks) {
      state.PauseTiming();
      transfers.OnAck(ack);  // the last block acknowledged ends the upload
      DrainSent();
      root.WriteFile(TFMSTransfers::kImagePath, picture);
      if (!transfers.sendSnapInfo(TFMSTransfers::kImagePath, 1, 0x97, 0, 784, 441)) state.SkipWithError("no upload");
      DrainSent();
      sent = 0;
      state.ResumeTiming();
    }
    transfers.OnAck(ack);  // the next block read, framed and queued
    DrainSent();
    ++sent;
  }
  state.counters["of_line"] = OfLine(state, kUploadFrame);
}
BENCHMARK(BM_TeltonikaUploadBlock)->Unit(benchmark::kMicrosecond);

void BM_TeltonikaEventReport(benchmark::State& state) {
  TestRoot root;
  if (!Singleton<SharedManager>::Instance()->Init() || !ConfigManager::Instance()->Init()) {
    state.SkipWithError("no board");
    return;
  }
  ConfigManager::Instance()->GetCalibConf()->Miscellaneous.FMSFormat = 6;
  for (auto _ : state) {
    TFMSTxManager::Instance()->EventSend();
    DrainSent();
  }
  state.counters["of_line"] = OfLine(state, kReportFrame);
  ConfigManager::Destroy();
  Singleton<SharedManager>::Destroy();
}
BENCHMARK(BM_TeltonikaEventReport)->Unit(benchmark::kMicrosecond);

}  // namespace
