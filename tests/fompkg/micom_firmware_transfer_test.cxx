// The firmware transfer on a driven clock against a scripted
// micro-controller: a newer image goes out in 100 blocks and a finish block,
// the received half equal to the source; an image that is not newer, or
// whose header says no version, starts nothing; a wrong acknowledgement
// sends the block again; a silent micro-controller ends in status 3; a
// corrupt image after a good one sends nothing.
#include "fompkg/micom_firmware_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/test_root.h"

namespace fompkg {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

class RecordingLink : public MicomFirmwareTransfer::Link {
 public:
  bool Write(const uint8_t* bytes, size_t size) override {
    writes.emplace_back(bytes, bytes + size);
    return true;
  }
  bool SendCommand(uint8_t command, uint16_t value) override {
    commands.push_back(command * 100000 + value);
    return true;
  }
  void UpdateStatus(int status) override { statuses.push_back(status); }
  std::vector<Bytes> writes;
  std::vector<int> commands;
  std::vector<int> statuses;
};

class TransferTest : public ::testing::Test {
 protected:
  // Places an image with `header` and two random halves as the update
  // would: img2simg into the root's /tmp/kora22.sparse.
  void PlaceImage(const std::string& header, bool corrupt = false) {
    Bytes raw(header.begin(), header.end());
    raw.resize(MicomFirmware::kHeaderSize, 0);
    std::mt19937 random(11);
    for (size_t i = 0; i < 2 * MicomFirmware::kImageSize; ++i) raw.push_back(static_cast<uint8_t>(random()));
    source = raw;
    const std::string rawPath = root.Path("/tmp/raw.img");
    std::ofstream(rawPath, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());
    const std::string sparse = root.Path(MicomFirmware::kSparsePath);
    ASSERT_EQ(std::system(("img2simg '" + rawPath + "' '" + sparse + "' > /dev/null").c_str()), 0);
    if (corrupt) std::ofstream(sparse, std::ios::binary | std::ios::in) << "XXXX";  // the magic
  }
  // Runs the exchange in 10 ms passes; `peer` answers each write.
  void Run(int passes, const std::function<void(const Bytes&)>& peer) {
    for (int i = 0; i < passes && transfer.running(); ++i) {
      const size_t before = link.writes.size();
      transfer.Process();
      for (size_t w = before; w < link.writes.size(); ++w) peer(link.writes[w]);
      clock.Advance(milliseconds(10));
    }
  }
  // A micro-controller that acknowledges everything (block numbers from the
  // blocks' second byte).
  void Accepting(const Bytes& frame) {
    if (frame.size() == 5) transfer.OnReady();
    if (frame.size() == MicomFirmware::kBlockSize && frame[0] == MicomFirmware::kBlockStart) {
      transfer.OnAck(5, frame[1]);
    }
  }
  std::vector<Bytes> DataBlocks() const {
    std::vector<Bytes> blocks;
    for (const Bytes& w : link.writes) {
      if (w.size() == MicomFirmware::kBlockSize && w[0] == 0x02 && w[1] != 0) blocks.push_back(w);
    }
    return blocks;
  }

  TestRoot root;
  FakeClock clock;
  RecordingLink link;
  MicomFirmwareTransfer transfer{clock, link};
  Bytes source;
};

TEST_F(TransferTest, NewerImageGoesOutWhole) {
  PlaceImage("{\"major\":\"1\",\"minor\":\"5\"}");
  ASSERT_TRUE(transfer.Update(0x0104, MicomFirmware::kPosition20));
  Run(100000, [&](const Bytes& frame) { Accepting(frame); });
  ASSERT_GE(link.writes.size(), 103u);
  EXPECT_EQ(link.writes.front(), (Bytes{'W', 'U', '1', 's', '_'}));
  EXPECT_EQ(Bytes(link.writes[1].begin(), link.writes[1].begin() + 6), (Bytes{0x02, 0x00, 0xFF, 0x01, 0x90, 0x00}));
  const std::vector<Bytes> blocks = DataBlocks();
  ASSERT_EQ(blocks.size(), 100u);
  Bytes received;
  for (size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k][1], k + 1);
    received.insert(received.end(), blocks[k].begin() + 3, blocks[k].begin() + 1027);
  }
  EXPECT_TRUE(received == Bytes(source.begin() + 1024, source.begin() + 1024 + 102400));
  EXPECT_EQ(Bytes(link.writes.back().begin(), link.writes.back().begin() + 3), (Bytes{0x04, 0x65, 0x9A}));
  EXPECT_EQ(transfer.state(), MicomFirmwareTransfer::kFinished);
  transfer.OnResult(true);
  EXPECT_EQ(link.statuses, std::vector<int>{4});
}

TEST_F(TransferTest, PositionTenTakesTheSecondHalf) {
  PlaceImage("{\"major\":\"1\",\"minor\":\"5\"}");
  ASSERT_TRUE(transfer.Update(0x0104, MicomFirmware::kPosition10));
  Run(100000, [&](const Bytes& frame) { Accepting(frame); });
  const std::vector<Bytes> blocks = DataBlocks();
  ASSERT_EQ(blocks.size(), 100u);
  EXPECT_TRUE(Bytes(blocks[0].begin() + 3, blocks[0].begin() + 1027) ==
              Bytes(source.begin() + 1024 + 102400, source.begin() + 2048 + 102400));
}

TEST_F(TransferTest, NoTransferWithoutANewerVersion) {
  const std::string headers[] = {"{\"major\":\"1\",\"minor\":\"5\"}", "{\"major\":1.5}", "not json"};
  for (const std::string& header : headers) {
    PlaceImage(header);
    EXPECT_FALSE(transfer.Update(0x0105, MicomFirmware::kPosition20)) << header;
    EXPECT_FALSE(root.Exists(MicomFirmware::kSparsePath)) << header;
  }
  // A header without its zero byte: 1024 bytes of text.
  PlaceImage(std::string(1024, ' '));
  EXPECT_FALSE(transfer.Update(0x0000, MicomFirmware::kPosition20));
  EXPECT_TRUE(link.writes.empty());
  EXPECT_EQ(link.statuses, (std::vector<int>{3, 3, 3, 3}));
}

TEST_F(TransferTest, WrongAcknowledgementSendsTheBlockAgain) {
  PlaceImage("{\"major\":\"1\",\"minor\":\"5\"}");
  ASSERT_TRUE(transfer.Update(0x0104, MicomFirmware::kPosition20));
  bool once = false;
  Run(100000, [&](const Bytes& frame) {
    if (!once && frame.size() == MicomFirmware::kBlockSize && frame[0] == 0x02 && frame[1] == 8) {
      once = true;
      transfer.OnAck(5, 7);  // the one before
      return;
    }
    Accepting(frame);
  });
  std::vector<int> numbers;
  for (const Bytes& block : DataBlocks()) numbers.push_back(block[1]);
  ASSERT_GE(numbers.size(), 10u);
  EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 10), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 8, 9}));
  EXPECT_EQ(numbers.size(), 101u);
}

TEST_F(TransferTest, SilentMicroControllerEndsInFailure) {
  PlaceImage("{\"major\":\"1\",\"minor\":\"5\"}");
  ASSERT_TRUE(transfer.Update(0x0104, MicomFirmware::kPosition20));
  Run(100000, [](const Bytes&) {});
  EXPECT_FALSE(transfer.running());
  EXPECT_EQ(link.statuses, std::vector<int>{3});
  // The start frame, sent again after each time-out.
  EXPECT_EQ(link.writes.size(), 6u);
}

TEST_F(TransferTest, CorruptImageAfterAGoodOneSendsNothing) {
  PlaceImage("{\"major\":\"1\",\"minor\":\"5\"}");
  EXPECT_TRUE(transfer.NewFirmwareCheck(0x0104));
  PlaceImage("{\"major\":\"1\",\"minor\":\"6\"}", /*corrupt=*/true);
  EXPECT_FALSE(transfer.Update(0x0104, MicomFirmware::kPosition20));
  EXPECT_FALSE(transfer.running());
  EXPECT_TRUE(link.writes.empty());
  EXPECT_EQ(link.statuses, std::vector<int>{3});
}

}  // namespace
}  // namespace fompkg
