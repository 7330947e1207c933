// The parts of the simulated CAN-path micro-controller checked against the
// device's own builders: the status frames read back as DsmStatusFrames
// builds them, the firmware blocks as MicomFirmware builds them, and the
// bus tool's frame text as can-utils write it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fompkg/dsm_status_frames.h"
#include "fompkg/micom_firmware.h"
#include "sim/micom/can_frame_text.h"
#include "sim/micom/firmware_receiver.h"
#include "sim/micom/status_frame_reader.h"

namespace {

using fompkg::MicomFirmware;

// A pair counts only when a full 8-byte frame with the second id (0x900) follows a full 8-byte
// frame with the first id (0x700). The second frame alone and a 4-byte first frame complete
// nothing. Describe lists the flags in a fixed order and gives "none" for 0.
TEST(StatusFrameReaderTest, ReadsTheFlagsAndTheDriverNameOfAPair) {
  fompkg::DsmStatus status;
  status.enables.Drowsiness.Enable = 1;
  status.enables.Seatbelt.Enable = 1;
  status.event = 0x20;             // drowsiness
  status.psr = 1u << 3;            // no seat belt
  status.absent = true;            // "Absence"
  uint8_t first[8];
  uint8_t second[8];
  fompkg::DsmStatusFrames::Build(status, first, second);

  StatusFrameReader reader(0x700, 0x900);
  EXPECT_TRUE(reader.IsStatus(0x700));
  EXPECT_FALSE(reader.IsStatus(0x316));
  // The second alone completes nothing; a short frame is no status.
  EXPECT_FALSE(reader.Take(0x900, second, 8));
  EXPECT_FALSE(reader.Take(0x700, first, 4));
  EXPECT_FALSE(reader.Take(0x700, first, 8));
  ASSERT_TRUE(reader.Take(0x900, second, 8));
  EXPECT_EQ(StatusFrameReader::Describe(reader.flags()), "drowsiness, absence, no seat belt");
  EXPECT_EQ(reader.Name(), "Absence");
  EXPECT_EQ(StatusFrameReader::Describe(0), "none");
}

// An image of `pages` pages (the first beginning with a version text) in
// blocks as the device sends them.
std::vector<MicomFirmware::Block> Blocks(int pages, const char* version) {
  // Blocks are a header, data blocks numbered 1 to pages, and a finish block numbered pages + 1.
  // Each page's bytes are k * 7 + i truncated to a byte, so no two pages are equal.
  std::vector<MicomFirmware::Block> blocks;
  MicomFirmware::Block header = MicomFirmware::HeaderBlock();
  blocks.push_back(header);
  for (int k = 1; k <= pages; ++k) {
    uint8_t data[MicomFirmware::kDataSize];
    for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(k * 7 + i);
    // Copies the terminating zero too, so the version text ends inside page 1.
    if (k == 1 && version != nullptr) std::memcpy(data, version, std::strlen(version) + 1);
    blocks.push_back(MicomFirmware::DataBlock(k, data));
  }
  blocks.push_back(MicomFirmware::FinishBlock(pages + 1));
  return blocks;
}

TEST(FirmwareReceiverTest, AWholeImageIsKeptWithItsVersion) {
  const auto blocks = Blocks(MicomFirmware::kPages, R"({"major":"1","minor":"5"})");
  FirmwareReceiver receiver;
  receiver.Begin();
  // Taking the header sets the page count the receiver expects.
  EXPECT_EQ(receiver.Take(blocks[0].data()).kind, FirmwareReceiver::Kind::kHeader);
  EXPECT_EQ(receiver.pages(), MicomFirmware::kPages);
  for (int k = 1; k <= MicomFirmware::kPages; ++k) {
    const FirmwareReceiver::Verdict verdict = receiver.Take(blocks[static_cast<size_t>(k)].data());
    ASSERT_EQ(verdict.kind, FirmwareReceiver::Kind::kData) << k << ": " << verdict.why;
    EXPECT_EQ(verdict.block, k);
  }
  EXPECT_EQ(receiver.Take(blocks.back().data()).kind, FirmwareReceiver::Kind::kFinish);
  EXPECT_TRUE(receiver.Complete());
  EXPECT_EQ(receiver.Version(), "1.5");
  EXPECT_EQ(receiver.image().size(), MicomFirmware::kImageSize);
  // Page 2 lands at image offset kDataSize, one page after page 1, and its payload starts at byte
  // 3 of its block.
  EXPECT_EQ(std::memcmp(receiver.image().data() + MicomFirmware::kDataSize,
                        blocks[2].data() + 3, MicomFirmware::kDataSize), 0);
}

TEST(FirmwareReceiverTest, DamagedBlocksAreRefusedAndAGapLeavesTheImageIncomplete) {
  const auto blocks = Blocks(MicomFirmware::kPages, nullptr);
  struct Damage {
    const char* what;
    size_t at;
  };
  // Each damage flips one byte of the same block 3: its first byte, byte 2, a data byte, byte 1028
  // and its last byte.
  const Damage damages[] = {{"trailer", MicomFirmware::kBlockSize - 1}, {"complement", 2}, {"data", 500},
                            {"sum", 1028}, {"start", 0}};
  FirmwareReceiver receiver;
  receiver.Begin();
  ASSERT_EQ(receiver.Take(blocks[0].data()).kind, FirmwareReceiver::Kind::kHeader);
  for (const Damage& damage : damages) {
    // A fresh copy for each damage, so only one byte differs from the good block.
    MicomFirmware::Block bad = blocks[3];
    bad[damage.at] ^= 0x10;
    EXPECT_EQ(receiver.Take(bad.data()).kind, FirmwareReceiver::Kind::kBad) << damage.what;
  }
  for (int k = 1; k <= MicomFirmware::kPages; ++k) {
    if (k != 3) receiver.Take(blocks[static_cast<size_t>(k)].data());
  }
  // Page 3 was only ever sent damaged, so the image has a gap: it is not complete, it holds kPages
  // − 1 pages, and the version stays empty.
  EXPECT_FALSE(receiver.Complete());
  EXPECT_EQ(receiver.received(), MicomFirmware::kPages - 1);
  EXPECT_EQ(receiver.Version(), "");
  // A finish that does not follow the header's page count is refused.
  EXPECT_EQ(receiver.Take(MicomFirmware::FinishBlock(7).data()).kind, FirmwareReceiver::Kind::kBad);
}

TEST(CanFrameTextTest, ParsesAndDumpsAsCanUtilsDo) {
  struct Case {
    const char* text;
    bool ok;
    canid_t id;
    std::vector<uint8_t> data;
    const char* dump;
  };
  // Ids with three hex digits are standard and ids with eight are extended, gaining CAN_EFF_FLAG.
  // Dots between bytes are allowed and empty data gives length 0. The text is refused for a
  // two-digit id, a standard id above 0x7FF, an extended id above 0x1FFFFFFF, an odd nibble,
  // non-hex digits or more than 8 bytes.
  const Case cases[] = {
      {"123#DEADBEEF", true, 0x123, {0xDE, 0xAD, 0xBE, 0xEF}, "  can0  123   [4]  DE AD BE EF"},
      {"18FEF100#00.11.22", true, 0x18FEF100 | CAN_EFF_FLAG, {0x00, 0x11, 0x22}, "  can0  18FEF100   [3]  00 11 22"},
      {"316#", true, 0x316, {}, "  can0  316   [0] "},
      {"12#00", false, 0, {}, ""},
      {"800#00", false, 0, {}, ""},
      {"3FFFFFFF#00", false, 0, {}, ""},
      {"123#0", false, 0, {}, ""},
      {"123#XY", false, 0, {}, ""},
      {"123#000102030405060708", false, 0, {}, ""},
  };
  for (const Case& c : cases) {
    can_frame frame;
    std::string error;
    ASSERT_EQ(can_frame_text::Parse(c.text, &frame, &error), c.ok) << c.text;
    if (!c.ok) {
      // Each refusal must also say why.
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(frame.can_id, c.id) << c.text;
    ASSERT_EQ(frame.can_dlc, c.data.size()) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(frame.data, frame.data + frame.can_dlc), c.data) << c.text;
    // Dump takes an FD frame; the classic frame is copied into a zeroed one because both start
    // with the same id, length and data layout.
    canfd_frame fd;
    std::memset(&fd, 0, sizeof(fd));
    std::memcpy(&fd, &frame, sizeof(frame));
    EXPECT_EQ(can_frame_text::Dump("can0", fd), c.dump) << c.text;
  }
}

}  // namespace
