// The DLC link's frames byte for byte, its decoder (stuffing, sums, broken
// and endless frames) and the back-end's handling of what the terminal
// sends while no transfer runs: refused lengths, answers out of turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/dlc_decoder.h"
#include "main/kora/fleet/dlc_frames.h"
#include "main/kora/fleet/dlc_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame as a terminal sends it: the payload stuffed, type, sub and sum
// as they stand.
Bytes TerminalFrame(const Bytes& head, const Bytes& payload) {
  Bytes frame = {0x10, 0x02};
  unsigned sum = 0;
  for (uint8_t b : head) {
    frame.push_back(b);
    sum += b;
  }
  for (uint8_t b : payload) {
    frame.push_back(b);
    if (b == 0x10) frame.push_back(b);
    sum += b;
  }
  frame.push_back(static_cast<uint8_t>((sum >> 8) & 0xFF));
  frame.push_back(static_cast<uint8_t>(sum & 0xFF));
  frame.push_back(0x10);
  frame.push_back(0x03);
  return frame;
}

TEST(DlcFramesTest, FramesByteForByte) {
  const uint8_t smoking[] = {'y', 'B', 0x10};
  const uint8_t* none = nullptr;
  struct Case {
    const char* name;
    Bytes frame;
    Bytes expected;
  } cases[] = {
      {"event status smoking", DlcFrames::EncodeDlc(smoking, sizeof(smoking)),
       {0x10, 0x02, 0xFA, 0x01, 0x79, 0x42, 0x10, 0x10, 0x01, 0xC6, 0x10, 0x03}},
      {"event status unstuffed", DlcFrames::EncodeDlc(smoking, sizeof(smoking), true),
       {0x10, 0x02, 0xFA, 0x01, 0x79, 0x42, 0x10, 0x01, 0xC6, 0x10, 0x03}},
      {"empty data frame", DlcFrames::EncodeDlc(none, 0), {0x10, 0x02, 0xFA, 0x01, 0x00, 0xFB, 0x10, 0x03}},
      {"snapshot start", DlcFrames::EncodeDlcSNP(DlcFrames::kSnpStart),
       {0x10, 0x02, 0xFE, 0x00, 0x00, 0xFE, 0x10, 0x03}},
      {"snapshot end ignores a payload", DlcFrames::EncodeDlcSNP(DlcFrames::kSnpEnd, smoking, sizeof(smoking)),
       {0x10, 0x02, 0xFE, 0x02, 0x01, 0x00, 0x10, 0x03}},
      {"ack", DlcFrames::Ack(), {0x10, 0x02, 0x06, 0x00, 0x06, 0x10, 0x03}},
      {"nack", DlcFrames::Nack(), {0x10, 0x02, 0x15, 0x01, 0x00, 0x16, 0x10, 0x03}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame, c.expected) << c.name;
  const uint8_t twoDle[] = {0x10, 0x01, 0x10};
  EXPECT_EQ(DlcFrames::DLECount(twoDle, sizeof(twoDle)), 2);
  EXPECT_EQ(DlcFrames::NominalBlockCount(220), 1u);
  EXPECT_EQ(DlcFrames::NominalBlockCount(221), 2u);
}

// A data block's sum is sent unstuffed: a block whose sum would hold 0x10
// is cut until it does not.
TEST(DlcFramesTest, ABlockIsCutUntilItsSumHoldsNoDle) {
  // 0xFE + 0x01 + 0x11 = 0x110: one byte would give a 0x10 sum byte.
  Bytes block(227, 0x00);
  block[0] = 0x11;
  EXPECT_EQ(DlcFrames::BlockLength(block.data(), 1), 1u);  // nothing shorter: kept
  block[226] = 0x11;
  block[0] = 0x00;
  // 0xFF + 0x11 = 0x110 at the full length: one byte shorter.
  EXPECT_EQ(DlcFrames::BlockLength(block.data(), 227), 226u);
  block.assign(227, 0x01);
  EXPECT_EQ(DlcFrames::BlockLength(block.data(), 227), 227u);  // 0xFF + 227 = 0x1E2
}

struct DecodeCase {
  const char* name;
  Bytes input;
  std::vector<Bytes> frames;  // type to sum
};

TEST(DlcDecoderTest, FramesOutOfTheByteStream) {
  const Bytes status = TerminalFrame({0xFA, 0x01}, {'y', 'B', 0x10});
  Bytes badSum = status;
  badSum[badSum.size() - 3] ^= 0x01;
  Bytes twice = status;
  twice.insert(twice.end(), status.begin(), status.end());
  const DecodeCase cases[] = {
      {"stuffed payload byte", status, {{0xFA, 0x01, 'y', 'B', 0x10, 0x01, 0xC6}}},
      {"two frames", twice, {{0xFA, 0x01, 'y', 'B', 0x10, 0x01, 0xC6}, {0xFA, 0x01, 'y', 'B', 0x10, 0x01, 0xC6}}},
      {"bad sum dropped", badSum, {}},
      {"end mark without a frame", {0x10, 0x02, 0x10, 0x03}, {}},
      {"type alone", {0x10, 0x02, 0x06, 0x10, 0x03}, {}},
      {"ack", {0x10, 0x02, 0x06, 0x00, 0x06, 0x10, 0x03}, {{0x06, 0x00, 0x06}}},
      {"noise before the start", {0x55, 0x03, 0x10, 0x02, 0x06, 0x00, 0x06, 0x10, 0x03}, {{0x06, 0x00, 0x06}}},
      {"DLE and an unknown byte resets", {0x10, 0x02, 0x06, 0x10, 0x07, 0x00, 0x06, 0x10, 0x03}, {}},
  };
  for (const DecodeCase& c : cases) {
    std::vector<Bytes> got;
    DlcDecoder decoder([&](const uint8_t* f, size_t n) { got.emplace_back(f, f + n); });
    decoder.Feed(c.input.data(), c.input.size());
    EXPECT_EQ(got, c.frames) << c.name;
  }
}

// 8192 bytes without an end: the frame is dropped and the decoder starts
// over, so the next frame reads.
TEST(DlcDecoderTest, AnEndlessFrameIsDroppedAndTheNextOneReads) {
  std::vector<Bytes> got;
  DlcDecoder decoder([&](const uint8_t* f, size_t n) { got.emplace_back(f, f + n); });
  Bytes input = {0x10, 0x02};
  input.insert(input.end(), 9000, 0x41);
  input.insert(input.end(), {0x00, 0x41, 0x10, 0x03});  // sum-correct tail of nothing
  const Bytes ack = {0x10, 0x02, 0x06, 0x00, 0x06, 0x10, 0x03};
  input.insert(input.end(), ack.begin(), ack.end());
  decoder.Feed(input.data(), input.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Bytes{0x06, 0x00, 0x06}));
}

class DlcReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    dlc = std::make_unique<DLCManager>();
  }
  void TearDown() override {
    dlc.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  void Receive(const Bytes& bytes) {
    dlc->OnReadSerial(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
  }

  TestRoot root;
  RecordingNeighbours neighbours;
  LogCapture log;
  std::unique_ptr<DLCManager> dlc;
};

// A settings command is applied only at its exact length (26 bytes from
// type to sum); others are refused and change nothing.
TEST_F(DlcReceiveTest, ASettingsCommandOfAnotherLengthIsRefused) {
  calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  const uint8_t sound = conf.DSM.SoundLevel;
  for (size_t bytes : {19u, 21u}) {
    Bytes payload = {'y', 'A'};
    payload.resize(2 + bytes, 0x07);
    log.Clear();
    Receive(TerminalFrame({0xFA, 0x01}, payload));
    EXPECT_EQ(log.Count("dlc_manager.cxx:OnReadSerial:"), 1) << bytes;
    EXPECT_TRUE(log.Contains("error: Packet Invalid")) << bytes;
  }
  EXPECT_EQ(conf.DSM.SoundLevel, sound);
}

TEST_F(DlcReceiveTest, FramesOutOfTurnAreRefused) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* line;
  } cases[] = {
      {"snapshot answer before any ack", TerminalFrame({0xFE, 0x03}, {}), "error: DLC Type Error"},
      {"data frame sub 2", TerminalFrame({0xFA, 0x02}, {'y', 'a', 1}), "error: DLC Type Error"},
      {"unknown type", TerminalFrame({0x33, 0x01}, {}), "error: DLC Type Error"},
      {"unknown body", TerminalFrame({0xFA, 0x01}, {'y', 'Z'}), "error: Body Type Error"},
  };
  for (const Case& c : cases) {
    log.Clear();
    Receive(c.frame);
    EXPECT_TRUE(log.Contains(c.line)) << c.name << "\n" << log.Text();
  }
  // After an ACK a block-saved answer while the start waits is not defined.
  log.Clear();
  Receive({0x10, 0x02, 0x06, 0x00, 0x06, 0x10, 0x03});
  EXPECT_TRUE(log.Contains("rs232ack"));
  Receive(TerminalFrame({0xFE, 0x04}, {}));
  EXPECT_TRUE(log.Contains("not defined")) << log.Text();
  EXPECT_EQ(dlc->snapshotState(), DLCManager::kIdle);
}

// The event status: a bit per event, only past its speed gate, sent only
// on a change to a non-zero status.
TEST_F(DlcReceiveTest, TheEventStatusIsSentOnEachChangeToNonZero) {
  SharedData* board = SharedManager::Board();
  uint8_t status = 0;
  board->SetPfid(0x20);
  EXPECT_EQ(dlc->GenBasicData(&status), 1);
  EXPECT_EQ(status, 0x01);
  EXPECT_EQ(dlc->GenBasicData(&status), 0);  // unchanged
  board->SetPfid(0);
  EXPECT_EQ(dlc->GenBasicData(&status), 0);  // zero is never sent
  EXPECT_EQ(status, 0);
  board->SetPfid(0x20);
  EXPECT_EQ(dlc->GenBasicData(&status), 1);  // again: the second frame
  board->SetPfid(0x08);
  TagPSRResult psr{};
  psr.word[0] = 0x06;
  board->SetPsr(psr);
  EXPECT_EQ(dlc->GenBasicData(&status), 1);
  EXPECT_EQ(status, 0x02 | 0x08 | 0x10);
}

}  // namespace
