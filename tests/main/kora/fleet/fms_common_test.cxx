// The fleet's byte helpers: the tracker CRC, the modulo-256 Fletcher sum,
// BCD both ways, the hex dump lines and the settings clamps at each
// boundary.
#include "main/kora/fleet/fms_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Empty input and a negative length both leave the start value 0xFFFF untouched. 0x29B1 is the
// standard check value of CRC-16/CCITT-FALSE over the nine ASCII digits, and a single zero byte
// gives 0xE1F0.
TEST(FmsCommonTest, Crc16IsCcittFalse) {
  struct Case {
    std::string bytes;
    int len;
    uint16_t crc;
  };
  const Case cases[] = {
      {"", 0, 0xFFFF},
      {"123456789", 9, 0x29B1},
      {"123456789", -4, 0xFFFF},
      {std::string("\x00", 1), 1, 0xE1F0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc16(c.bytes.data(), c.len), c.crc) << c.bytes << " " << c.len;
  }
}

TEST(FmsCommonTest, Fletcher16KeepsBothSumsModulo256) {
  const std::vector<uint8_t> zeros(256, 0);
  const uint8_t ff = 0xFF;
  const std::vector<uint8_t> ones(300, 1);
  // For "abc", sum1 is 97+98+99 = 294 mod 256 = 0x26, and sum2, the running total of sum1, is
  // 97+195+294 = 586 mod 256 = 0x4A. sum2 goes in the high byte, giving 0x4A26.
  EXPECT_EQ(Fletcher16(reinterpret_cast<const unsigned char*>("abc"), 3), 0x4A26);
  EXPECT_EQ(Fletcher16(zeros.data(), 256), 0);
  // One 0xFF byte leaves both sums at 255, so 0xFFFF shows the sums are reduced modulo 256 rather
  // than 255. Zero and negative lengths give 0.
  EXPECT_EQ(Fletcher16(&ff, 1), 0xFFFF);
  EXPECT_EQ(Fletcher16(&ff, 0), 0);
  EXPECT_EQ(Fletcher16(&ff, -1), 0);
  // sum1 = 300 mod 256 = 44; sum2 = 300 * 301 / 2 mod 256 = 45150 mod 256 = 94.
  EXPECT_EQ(Fletcher16(ones.data(), 300), (94 << 8) | 44);
}

TEST(FmsCommonTest, BcdBothWays) {
  EXPECT_EQ(BCDToDecimal(0x59), 59);
  EXPECT_EQ(BCDToDecimal(0x00), 0);
  EXPECT_EQ(DecimalToBCD(59), 0x59);
  EXPECT_EQ(DecimalToBCD(0), 0);
  EXPECT_EQ(DecimalToBCD(99), 0x99);
  // Each decimal digit goes into its own nibble, so 2718 becomes 0x2718; a negative value gives 0.
  EXPECT_EQ(BinaryToBCD(2718), 0x2718);
  EXPECT_EQ(BinaryToBCD(0), 0);
  EXPECT_EQ(BinaryToBCD(-5), 0);
  // Eight nines fill all eight nibbles and set the sign bit, so the expected value is built from
  // the unsigned pattern.
  EXPECT_EQ(BinaryToBCD(99999999), static_cast<int>(0x99999999u));
  // A ninth digit is dropped.
  EXPECT_EQ(BinaryToBCD(123456789), 0x23456789);
}

// Sixteen bytes per line: uppercase hex with a trailing space, then "|  " and the characters, with
// non-printable bytes such as 0x07 shown as '.'. The short last line is padded by three spaces per
// missing byte (14 × 3 here) so the bar lines up.
TEST(FmsCommonTest, HexDumpLinesPadTheShortLastLine) {
  std::vector<uint8_t> bytes(18);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('A' + i);
  bytes[1] = 0x07;
  const std::vector<std::string> lines = HexDumpLines(bytes.data(), static_cast<unsigned>(bytes.size()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "41 07 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 |  A.CDEFGHIJKLMNOP ");
  EXPECT_EQ(lines[1], "51 52 " + std::string(14 * 3, ' ') + "|  QR ");
  EXPECT_TRUE(HexDumpLines(bytes.data(), 0).empty());
}

// Each clamp at its boundary: the last value kept and the first corrected.
TEST(FmsCommonTest, BasicInputCorrectionClampsEachSetting) {
  struct Case {
    const char* name;
    uint8_t* (*field)(CalibDsm&, CalibDvr&);
    uint8_t kept;
    uint8_t corrected;
    uint8_t value;
  };
  // Sounds above 3 fall back to 1 and a zero sensitivity to 2. The phone's sensitivity keeps 9,
  // sound level 0 or 5 becomes 4, a G-sensor value of 0 becomes 3 and a record ratio of 11 becomes
  // 3.
  const Case cases[] = {
      {"drowsiness sound", [](CalibDsm& d, CalibDvr&) { return &d.Drowsiness.WarningSound; }, 3, 4, 1},
      {"drowsiness sensitivity", [](CalibDsm& d, CalibDvr&) { return &d.Drowsiness.Sensitivity; }, 1, 0, 2},
      {"distraction sound", [](CalibDsm& d, CalibDvr&) { return &d.Distraction.WarningSound; }, 3, 255, 1},
      {"distraction sensitivity", [](CalibDsm& d, CalibDvr&) { return &d.Distraction.Sensitivity; }, 1, 0, 2},
      {"phone sound", [](CalibDsm& d, CalibDvr&) { return &d.Phone.WarningSound; }, 3, 4, 1},
      {"phone sensitivity", [](CalibDsm& d, CalibDvr&) { return &d.Phone.Sensitivity; }, 9, 0, 2},
      {"smoking sound", [](CalibDsm& d, CalibDvr&) { return &d.Smoking.WarningSound; }, 0, 4, 1},
      {"smoking sensitivity", [](CalibDsm& d, CalibDvr&) { return &d.Smoking.Sensitivity; }, 1, 0, 2},
      {"yawning sound", [](CalibDsm& d, CalibDvr&) { return &d.Yawning.WarningSound; }, 3, 4, 1},
      {"yawning sensitivity", [](CalibDsm& d, CalibDvr&) { return &d.Yawning.Sensitivity; }, 1, 0, 2},
      {"sound level high", [](CalibDsm& d, CalibDvr&) { return &d.SoundLevel; }, 4, 5, 4},
      {"sound level zero", [](CalibDsm& d, CalibDvr&) { return &d.SoundLevel; }, 1, 0, 4},
      {"g-sensor", [](CalibDsm&, CalibDvr& v) { return &v.GSensorSensitivity; }, 1, 0, 3},
      {"record ratio", [](CalibDsm&, CalibDvr& v) { return &v.RecordRatio; }, 10, 11, 3},
  };
  LogCapture log;
  for (const Case& c : cases) {
    // A fresh default configuration per case, so only the one poked field differs from the
    // defaults.
    calib_conf conf;
    *c.field(conf.DSM, conf.DVR) = c.kept;
    const calib_conf before = conf;
    EXPECT_EQ(BasicInputCorrection(&conf.DSM, &conf.DVR), 0) << c.name;
    // An in-range value must return 0 and leave every byte of the whole configuration as it was.
    EXPECT_EQ(std::memcmp(&before, &conf, sizeof(conf)), 0) << c.name;

    *c.field(conf.DSM, conf.DVR) = c.corrected;
    log.Clear();
    // A correction returns 1, replaces the value and logs an error line from fms_common.cxx.
    EXPECT_EQ(BasicInputCorrection(&conf.DSM, &conf.DVR), 1) << c.name;
    EXPECT_EQ(*c.field(conf.DSM, conf.DVR), c.value) << c.name;
    EXPECT_TRUE(log.Contains("[ERR][fms_common.cxx:")) << c.name;
    EXPECT_TRUE(log.Contains("] occurred")) << c.name;
  }
  EXPECT_EQ(BasicInputCorrection(nullptr, nullptr), 0);
}

}  // namespace
