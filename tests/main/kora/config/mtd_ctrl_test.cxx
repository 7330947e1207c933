// The flash record store over the MTD stand-in files of a board root.
#include "main/kora/config/mtd_ctrl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/mtd_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

// The size of one record copy's slot, used for every offset below.
constexpr unsigned kSlot = MTDCtrl::kRecordSlotSize;

// Builds one copy as the store lays it out: a four-byte little-endian length, the payload, one
// byte holding the sum of the payload bytes modulo 256, then zeros to the end of the slot. For
// "abc\0" that gives 04 00 00 00, the four bytes, and 0x61+0x62+0x63 = 0x126, so the sum byte is
// 0x26. The payload must be at most kSlot minus 5 bytes, or the replace and the sum index run past
// the slot.
std::string Slot(const std::string& payload) {
  std::string slot(kSlot, '\0');
  const uint32_t length = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) slot[i] = static_cast<char>(length >> (8 * i));
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  slot.replace(4, payload.size(), payload);
  slot[4 + payload.size()] = static_cast<char>(sum & 0xFF);
  return slot;
}

// Erased NOR flash reads as all ones, hence bytes of 0xFF.
std::string Erased(size_t size) { return std::string(size, '\xff'); }

class MtdCtrlTest : public ::testing::Test {
 protected:
  // The MtdDevice settings are static, so each test's power cut, erase failure and erase size are
  // cleared here before the next test runs; -1 disarms the two fault hooks.
  void TearDown() override {
    MtdDevice::FailEraseAt(-1);
    MtdDevice::CutPowerAfter(-1);
    MtdDevice::SetStandInEraseSize(0);
  }

  // Places `slots` at the start of an otherwise erased configuration partition.
  void LayConfig(const std::vector<std::string>& slots) {
    // The image is padded with 0xFF to 0x10000 bytes, the partition size the device reports, so
    // the slots together must not exceed that size.
    std::string image;
    for (const auto& slot : slots) image += slot;
    image += Erased(0x10000 - image.size());
    root.WriteFile("/dev/mtd3", image);
  }

  // Reads into a one-slot buffer. On a miss the result is empty, so only found tells a miss apart
  // from a hit.
  std::string ReadConfig(bool* found) {
    std::vector<unsigned char> out(kSlot, 0);
    int len = -1;
    *found = ctrl.MTDReadConfig(out.data(), len);
    return *found ? std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len)) : std::string();
  }

  // The start-up load of the configuration record.
  std::string LoadConfig(bool* found) {
    std::vector<unsigned char> out(kSlot, 0);
    int len = -1;
    *found = ctrl.MTDLoadRecord(MTD_CONFIG, out.data(), len) == MTDReadResult::kFound;
    return *found ? std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len)) : std::string();
  }

  std::string PythonReads(const std::string& device) {
    // The arguments give the script the slot size and the copy count. The script prints the
    // payload in hex followed by the copy index it came from, as in "61626300 0", or "none". The
    // device path is single-quoted for the shell.
    const std::string command = TestPaths::Source("tests/main/kora/config/flash_slot_reader.py") + " '" + root.Path(device) +
                                "' 4096 8";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string text;
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  TestRoot root;
  MTDCtrl ctrl;
};

TEST_F(MtdCtrlTest, WritesTheGoldenSlotEightTimesThenErasedFlash) {
  unsigned char record[] = {'a', 'b', 'c', 0};
  // A four-byte record that includes its nul. Each of the eight copies must equal the golden slot
  // 04 00 00 00 'a' 'b' 'c' 00 26 followed by zeros, and everything past the eighth copy stays
  // erased.
  ASSERT_TRUE(ctrl.MTDWriteConfig(record, 4));

  const std::string image = root.ReadFile("/dev/mtd3");
  ASSERT_EQ(image.size(), 0x10000u);
  const std::string golden("\x04\x00\x00\x00" "abc\x00" "\x26", 9);
  const std::string slot = golden + std::string(kSlot - golden.size(), '\0');
  for (int k = 0; k < 8; ++k) EXPECT_EQ(image.substr(k * kSlot, kSlot), slot) << "copy " << k;
  EXPECT_EQ(image.substr(8 * kSlot), Erased(0x10000 - 8 * kSlot));

  // The independent reader finds the same payload, in copy 0.
  EXPECT_EQ(PythonReads("/dev/mtd3"), "61626300 0");
  bool found = false;
  EXPECT_EQ(ReadConfig(&found), std::string("abc\0", 4));
  EXPECT_TRUE(found);
}

TEST_F(MtdCtrlTest, ReadRuleOverDamagedCopies) {
  // Each damaged copy is one the reader must skip. badSum flips the low bit of the sum byte after
  // the eight-byte payload. zeroLength has length 0 though its sum of 0 matches. erasedLength
  // carries 0xFFFFFFFF, as erased flash does. tooLong claims 4092 bytes, more than a slot can
  // carry.
  std::string badSum = Slot("old text");
  badSum[4 + 8] ^= 0x01;
  std::string zeroLength(kSlot, '\0');  // length 0 with a matching sum 0
  std::string erasedLength = Slot("hidden");
  erasedLength.replace(0, 4, "\xff\xff\xff\xff");
  std::string tooLong = Slot("x");
  tooLong.replace(0, 4, std::string("\xfc\x0f\x00\x00", 4));  // 4092

  struct Case {
    const char* name;
    std::vector<std::string> slots;
    bool found;
    const char* payload;
    const char* line;
  };
  // The log names the copy read as an index over the total, counting from 0, so the eighth copy
  // shows as 07/08. The all-erased and eight-bad cases find nothing and log no such line.
  const Case cases[] = {
      {"bad sum then good", {badSum, Slot("good")}, true, "good", "Flash data find at /dev/mtd3 : 01/08\n"},
      {"length 0 then good", {zeroLength, Slot("good")}, true, "good", "Flash data find at /dev/mtd3 : 01/08\n"},
      {"length over the slot then good", {tooLong, Slot("good")}, true, "good", "Flash data find at /dev/mtd3 : 01/08\n"},
      {"erased copy 0 skipped", {erasedLength, Slot("good")}, true, "good", "Flash data find at /dev/mtd3 : 01/08\n"},
      {"all erased", {}, false, "", nullptr},
      {"good at copy 7", {badSum, badSum, badSum, badSum, badSum, badSum, badSum, Slot("last")}, true, "last",
       "Flash data find at /dev/mtd3 : 07/08\n"},
      {"eight bad copies", std::vector<std::string>(8, badSum), false, "", nullptr},
  };
  for (const Case& c : cases) {
    LayConfig(c.slots);
    LogCapture log;
    bool found = false;
    EXPECT_EQ(ReadConfig(&found), c.payload) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.name << ": " << log.Text();
    }
    // The Python reader must agree on found or not found for every case.
    const std::string python = PythonReads("/dev/mtd3");
    EXPECT_EQ(python == "none", !c.found) << c.name << ": " << python;
  }
}

TEST_F(MtdCtrlTest, LargestPayloadFillsTheSlotAndOneMoreIsRefused) {
  // A payload of exactly kRecordPayloadLimit bytes puts its sum byte on the last byte of the slot,
  // so the limit is the slot size less the four length bytes and the sum byte.
  std::vector<unsigned char> payload(MTDCtrl::kRecordPayloadLimit);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7 + 1);
  ASSERT_TRUE(ctrl.MTDWriteConfig(payload.data(), static_cast<int>(payload.size())));
  const std::string image = root.ReadFile("/dev/mtd3");
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  EXPECT_EQ(static_cast<unsigned char>(image[kSlot - 1]), sum & 0xFF);
  bool found = false;
  EXPECT_EQ(ReadConfig(&found), std::string(payload.begin(), payload.end()));

  // One byte over the limit and a length of 0 are both refused before anything is written, so the
  // partition stays byte for byte what it was.
  std::vector<unsigned char> tooLong(MTDCtrl::kRecordPayloadLimit + 1, 'x');
  EXPECT_FALSE(ctrl.MTDWriteConfig(tooLong.data(), static_cast<int>(tooLong.size())));
  EXPECT_FALSE(ctrl.MTDWriteConfig(tooLong.data(), 0));
  EXPECT_EQ(root.ReadFile("/dev/mtd3"), image);
}

TEST_F(MtdCtrlTest, UnalignedEraseErasesNothing) {
  unsigned char record[] = {'k', 'e', 'e', 'p'};
  ASSERT_TRUE(ctrl.MTDWriteConfig(record, 4));
  const std::string before = root.ReadFile("/dev/mtd3");

  // MTDOpen fills in the size, erase size and path from the device. The erase calls below go
  // straight to FlashMemoryCtrl on that descriptor.
  mtd m = {};
  ASSERT_TRUE(ctrl.MTDOpen(MTD_CONFIG, &m));
  EXPECT_EQ(m.size, 0x10000u);
  EXPECT_EQ(m.erasesize, MtdDevice::kStandInEraseSize);
  EXPECT_STREQ(m.path, "/dev/mtd3");
  LogCapture log;
  FlashMemoryCtrl flash;
  // An erase that starts half a block in and an erase that is half a block long are both refused,
  // with one log line each. A zero-length erase at 0 succeeds and changes nothing.
  EXPECT_FALSE(flash.EraseFlash(static_cast<unsigned>(m.fd), m.erasesize, m.erasesize / 2, m.erasesize));
  EXPECT_FALSE(flash.EraseFlash(static_cast<unsigned>(m.fd), m.erasesize, 0, m.erasesize / 2));
  EXPECT_EQ(log.Count("mtd erase needs to be block aligned\n"), 2);
  EXPECT_TRUE(flash.EraseFlash(static_cast<unsigned>(m.fd), m.erasesize, 0, 0));
  ctrl.MTDClose(&m);
  EXPECT_EQ(root.ReadFile("/dev/mtd3"), before);
}

TEST_F(MtdCtrlTest, FailedEraseWritesNothingAndKeepsTheOldRecord) {
  unsigned char old[] = {'o', 'l', 'd'};
  ASSERT_TRUE(ctrl.MTDWriteConfig(old, 3));
  const std::string before = root.ReadFile("/dev/mtd3");

  // Failing the erase of the first block makes the save fail before any copy is written, so the
  // old record is still read.
  MtdDevice::FailEraseAt(0);
  LogCapture log;
  unsigned char fresh[] = {'n', 'e', 'w', '!'};
  EXPECT_FALSE(ctrl.MTDWriteConfig(fresh, 4));
  EXPECT_TRUE(log.Contains("Failed to erase block at 0x0\n")) << log.Text();
  EXPECT_EQ(root.ReadFile("/dev/mtd3"), before);
  bool found = false;
  EXPECT_EQ(ReadConfig(&found), "old");
}

TEST_F(MtdCtrlTest, WritingOverUnerasedFlashDoesNotReadBack) {
  // The stand-in programs as NOR flash does: bits only clear.
  unsigned char first[] = {'A', 'A', 'A', 'A'};
  unsigned char second[] = {'B', 'B', 'B', 'B'};
  ASSERT_TRUE(ctrl.MTDWriteConfig(first, 4));
  mtd m = {};
  ASSERT_TRUE(ctrl.MTDOpen(MTD_CONFIG, &m));
  // MTDWriteXXX programs the copies without erasing first, so the new bytes can only clear bits of
  // the old ones: 'A' (0x41) and 'B' (0x42) give 0x40, which is '@'.
  EXPECT_TRUE(ctrl.MTDWriteXXX(&m, second, 4, kSlot, 8));
  std::vector<unsigned char> out(kSlot);
  int len = 0;
  const bool found = ctrl.MTDReadXXX(&m, out.data(), len, kSlot, 8);
  ctrl.MTDClose(&m);
  // The read may still find a copy, but never one holding "BBBB".
  EXPECT_FALSE(found && std::string(out.begin(), out.begin() + len) == "BBBB");
  EXPECT_EQ(root.ReadFile("/dev/mtd3").substr(4, 4), "@@@@");  // 'A' & 'B'
}

TEST_F(MtdCtrlTest, OpenAndInfoFailures) {
  // Without /dev/mtd4, the gaze read and the gaze erase both fail at open and log the path.
  ASSERT_EQ(unlink(root.Path("/dev/mtd4").c_str()), 0);
  LogCapture log;
  std::vector<unsigned char> out(kSlot);
  int len = 0;
  EXPECT_FALSE(ctrl.MTDReadGaze(out.data(), len));
  EXPECT_FALSE(ctrl.MTDEraseGaze());
  EXPECT_TRUE(log.Contains("could not open mtd device: /dev/mtd4\n")) << log.Text();

  // A character device that is not MTD: the kernel refuses MEMGETINFO.
  ASSERT_EQ(symlink("/dev/null", root.Path("/dev/mtd4").c_str()), 0);
  log.Clear();
  EXPECT_FALSE(ctrl.MTDReadGaze(out.data(), len));
  EXPECT_TRUE(log.Contains("could not get MTD info from /dev/mtd4\n")) << log.Text();
}

TEST_F(MtdCtrlTest, EraseFillsThePartitionWithOnes) {
  unsigned char serial[] = "0123";
  // Five bytes: the four digits plus the nul of the literal.
  ASSERT_TRUE(ctrl.MTDWriteSerial(serial, 5));
  LogCapture log;
  EXPECT_TRUE(ctrl.MTDEraseSerial());
  // The erase goes block by block, 0x1000 bytes at a time from 0x0 to 0xf000, sixteen blocks in
  // all, and leaves the whole partition at 0xFF.
  EXPECT_TRUE(log.Contains("erasing 0x0 0x1000\n"));
  EXPECT_TRUE(log.Contains("erasing 0xf000 0x1000\n"));
  EXPECT_EQ(root.ReadFile("/dev/mtd1"), Erased(0x10000));
}

TEST_F(MtdCtrlTest, FaceIdArchiveTakesTwoLargeSlots) {
  // A 150000-byte archive, larger than a record slot, goes into the larger slots of mtd2. The two
  // copies must be identical, and everything after them must stay erased.
  std::vector<unsigned char> archive(150000);
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<unsigned char>(i);
  ASSERT_TRUE(ctrl.MTDWriteFaceID(archive.data(), static_cast<int>(archive.size())));
  std::vector<unsigned char> out(MTDCtrl::kFaceIDSlotSize);
  int len = 0;
  ASSERT_TRUE(ctrl.MTDReadFaceID(out.data(), len));
  EXPECT_EQ(len, 150000);
  EXPECT_TRUE(std::equal(archive.begin(), archive.end(), out.begin()));
  const std::string image = root.ReadFile("/dev/mtd2");
  EXPECT_EQ(image.substr(0, MTDCtrl::kFaceIDSlotSize), image.substr(MTDCtrl::kFaceIDSlotSize, MTDCtrl::kFaceIDSlotSize));
  EXPECT_EQ(image.substr(2 * MTDCtrl::kFaceIDSlotSize), Erased(image.size() - 2 * MTDCtrl::kFaceIDSlotSize));
}

TEST_F(MtdCtrlTest, ReadsTheConfigurationAsAnEarlierVersionWroteIt) {
  // Erased whole, then eight copies of the default settings text.
  const std::string earlier = ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/mtd3_earlier_version.bin"));
  ASSERT_EQ(earlier.size(), 0x10000u);
  root.WriteFile("/dev/mtd3", earlier);
  bool found = false;
  const std::string text = ReadConfig(&found);
  ASSERT_TRUE(found);
  // The earlier version stored the text with its terminating nul as part of the payload, hence the
  // appended '\0'.
  EXPECT_EQ(text, ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/config_default.json")) + '\0');
}

// A vehicle's power can go at any moment of a save: cut it before every
// erase and every write of one (that step itself done half-way), on flash
// whose erase blocks hold one copy of the record or half of one, and read
// the record back with the power on again: the old record, as the earlier
// version wrote it, or the new one, never none.
TEST_F(MtdCtrlTest, APowerCutAtAnyStepOfASaveLeavesTheOldOrTheNewRecord) {
  const std::string earlier = ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/mtd3_earlier_version.bin"));
  const std::string oldText = ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/config_default.json")) + '\0';
  const std::string newText("{\"changed\":1}\0", 15);
  // Runs once with erase blocks the size of one copy and once with blocks half that size, where
  // each copy takes two erases.
  for (const uint32_t eraseSize : {0x1000u, 0x800u}) {
    SCOPED_TRACE("erase blocks of " + std::to_string(eraseSize) + " bytes");
    MtdDevice::SetStandInEraseSize(eraseSize);
    int newRead = 0;
    int64_t cut = 0;
    // cut is the number of device steps allowed before the power goes. Each round restores the
    // earlier image and raises cut by one until a save completes.
    for (;; ++cut) {
      ASSERT_LT(cut, 1000) << "the save never finished";
      root.WriteFile("/dev/mtd3", earlier);
      MtdDevice::CutPowerAfter(cut);
      std::vector<unsigned char> bytes(newText.begin(), newText.end());
      const bool saved = ctrl.MTDWriteConfig(bytes.data(), static_cast<int>(bytes.size()));
      MtdDevice::CutPowerAfter(-1);
      bool found = false;
      const std::string after = ReadConfig(&found);
      // The first save that completes must read back the new text.
      if (saved) {
        EXPECT_EQ(after, newText) << "saved after " << cut << " steps";
        break;
      }
      // Every interrupted save must still leave a readable record: either the earlier default text
      // or the new one.
      ASSERT_TRUE(after == oldText || after == newText)
          << "power cut after " << cut << " steps: " << (found ? "another record" : "no record");
      if (after == newText) ++newRead;
    }
    // Eight copies with at least one erase and two writes each make 24 steps, so a completed save
    // needs at least that many.
    EXPECT_GE(cut, 24) << "a save of one erase and two writes per copy at least";
    EXPECT_GT(newRead, 0) << "cuts late in a save already read the new record";
  }
}

// The start-up load over copies a cut save, a damage or an earlier version
// left: every copy that does not hold the record read is rewritten from it,
// byte for byte as a save writes it, and the copy read is left as it was
// (as is a copy that shares an erase block with it).
TEST_F(MtdCtrlTest, LoadRewritesTheCopiesThatDifferFromTheOneRead) {
  const std::string earlier = ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/mtd3_earlier_version.bin"));
  // fresh and old are intact copies, and badSum breaks the sum byte of old.
  const std::string fresh = Slot("new text");
  const std::string old = Slot("old text");
  std::string badSum = old;
  badSum[4 + 8] ^= 0x01;
  std::string torn = fresh;  // payload written, length word not yet
  torn.replace(0, 4, "\xff\xff\xff\xff");
  // Trailing bytes after the sum do not make a copy differ.
  std::string trailing = old;
  trailing[kSlot - 1] = 'x';
  // The first copy has been rewritten and the power was cut before the second: copy 0 is new, the
  // other seven are old.
  const std::vector<std::string> oldAfterNew = {fresh, old, old, old, old, old, old, old};

  struct Case {
    const char* name;
    uint32_t eraseSize;
    std::vector<std::string> slots;  // copies 0.. (the rest of the partition erased)
    const char* payload;
    std::vector<std::string> after;  // the copies after the load
    const char* line;                // the load's line; nullptr: none
  };
  const std::string newCopy = Slot("new text");
  const std::vector<std::string> eightNew(8, newCopy);
  const std::vector<std::string> eightOld(8, old);
  // The load reads the first valid copy and rewrites every other copy whose length, payload or sum
  // differs from it. The log line counts the copies that differ and the copies rewritten, and
  // names the index of the copy read. With 0x2000-byte blocks, copies 0 and 1 share a block. Copy
  // 1 is then counted as differing but left alone, since erasing it would erase the copy read: 7
  // differ, 6 are rewritten.
  const Case cases[] = {
      {"first copy of a cut save", 0x1000, oldAfterNew, "new text", eightNew,
       "/dev/mtd3: 7 of 8 copies differed from copy 00, 7 rewritten from it\n"},
      {"erased copy 0", 0x1000, {Erased(kSlot), old, old, old, old, old, old, old}, "old text", eightOld,
       "/dev/mtd3: 1 of 8 copies differed from copy 01, 1 rewritten from it\n"},
      {"cut in copy 3", 0x1000, {fresh, fresh, fresh, torn, old, old, old, old}, "new text", eightNew,
       "/dev/mtd3: 5 of 8 copies differed from copy 00, 5 rewritten from it\n"},
      {"damaged and erased copies", 0x1000, {badSum, old, Erased(kSlot), badSum, old, old, Erased(kSlot), old},
       "old text", eightOld, "/dev/mtd3: 4 of 8 copies differed from copy 01, 4 rewritten from it\n"},
      {"half-slot erase blocks", 0x800, oldAfterNew, "new text", eightNew,
       "/dev/mtd3: 7 of 8 copies differed from copy 00, 7 rewritten from it\n"},
      {"copy 1 in the erase block of copy 0", 0x2000, oldAfterNew, "new text",
       {fresh, old, newCopy, newCopy, newCopy, newCopy, newCopy, newCopy},
       "/dev/mtd3: 7 of 8 copies differed from copy 00, 6 rewritten from it\n"},
      {"only trailing bytes differ", 0x1000, {old, trailing, old, trailing, old, old, old, old}, "old text",
       {old, trailing, old, trailing, old, old, old, old}, nullptr},
      {"eight bad copies", 0x1000, std::vector<std::string>(8, badSum), nullptr, std::vector<std::string>(8, badSum),
       nullptr},
      {"all erased", 0x1000, {}, nullptr, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MtdDevice::SetStandInEraseSize(c.eraseSize);
    LayConfig(c.slots);
    LogCapture log;
    bool found = false;
    EXPECT_EQ(LoadConfig(&found), c.payload == nullptr ? "" : c.payload);
    EXPECT_EQ(found, c.payload != nullptr);
    std::string expected;
    for (const auto& slot : c.after) expected += slot;
    expected += Erased(0x10000 - expected.size());
    // The whole partition is compared, so a rewrite that strays past its slot or leaves a copy
    // half done fails.
    EXPECT_EQ(root.ReadFile("/dev/mtd3"), expected);
    if (c.line != nullptr) {
      // The summary line appears exactly once per load; a load with nothing to mend logs none.
      EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    } else {
      EXPECT_FALSE(log.Contains("copies differed")) << log.Text();
    }
  }

  // Eight copies of the earlier version's text: loaded without a write.
  MtdDevice::SetStandInEraseSize(0);
  root.WriteFile("/dev/mtd3", earlier);
  bool found = false;
  // Eight equal copies as the earlier version wrote them need no mend, so the partition is left
  // exactly as it was.
  LoadConfig(&found);
  EXPECT_TRUE(found);
  EXPECT_EQ(root.ReadFile("/dev/mtd3"), earlier);
}

// A power cut at every step of the load's mend, after a cut at every step
// of a save: the copy read is never touched, so the next start reads the
// same record, and a load with the power on leaves eight copies of it.
TEST_F(MtdCtrlTest, APowerCutDuringTheMendLeavesTheRecordTheBoxCameBackWith) {
  const std::string earlier = ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/mtd3_earlier_version.bin"));
  const std::string oldText = ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/config_default.json")) + '\0';
  const std::string newText("{\"changed\":1}\0", 15);
  // Checks the first eight slots against a freshly built slot of the payload, trailing zeros
  // included, that is, as a save writes them.
  const auto eightCopiesOf = [&](const std::string& payload) {
    const std::string image = root.ReadFile("/dev/mtd3");
    for (int k = 0; k < 8; ++k) {
      if (image.substr(k * kSlot, kSlot) != Slot(payload)) return false;
    }
    return true;
  };
  int mendsCut = 0;
  bool saved = false;
  // The outer loop cuts a save after each step count in turn until one completes. The image each
  // cut leaves is then mended under every cut count of its own.
  for (int64_t save = 0; !saved; ++save) {
    ASSERT_LT(save, 1000) << "the save never finished";
    root.WriteFile("/dev/mtd3", earlier);
    MtdDevice::CutPowerAfter(save);
    std::vector<unsigned char> bytes(newText.begin(), newText.end());
    saved = ctrl.MTDWriteConfig(bytes.data(), static_cast<int>(bytes.size()));
    MtdDevice::CutPowerAfter(-1);
    const std::string afterSaveCut = root.ReadFile("/dev/mtd3");
    for (int64_t mend = 0;; ++mend) {
      ASSERT_LT(mend, 1000) << "the mend never finished";
      const std::string context = "save cut after " + std::to_string(save) + " steps, its mend after " +
                                  std::to_string(mend);
      // Each mend attempt starts again from the same image the cut save left.
      root.WriteFile("/dev/mtd3", afterSaveCut);
      MtdDevice::CutPowerAfter(mend);
      bool found = false;
      const std::string cameBackWith = LoadConfig(&found);
      MtdDevice::CutPowerAfter(-1);
      // Whatever the mend did before its cut, the record returned must be the old text or the new
      // one.
      ASSERT_TRUE(cameBackWith == oldText || cameBackWith == newText) << context;
      // A load that finishes before its cut leaves eight copies, which ends the inner loop. This
      // also covers the completed save, whose copies need no mend.
      if (eightCopiesOf(cameBackWith)) break;  // the mend was done before the cut
      ++mendsCut;
      // The next start, with the power on, must read the same record and finish the mend.
      EXPECT_EQ(LoadConfig(&found), cameBackWith) << context;
      EXPECT_TRUE(eightCopiesOf(cameBackWith)) << context;
    }
  }
  // At least one cut save must have left copies for a mend to rewrite.
  EXPECT_GT(mendsCut, 0) << "no cut save left copies to mend";
}

}  // namespace
