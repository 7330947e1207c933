// The Teltonika back-end's event index and event report: evt.info byte for
// byte (a southern position, mph, "Not Listed"), nothing written while not
// recording or under another format, a count the file cannot back, the
// unit draining the index with 0x7C/0x7E, and the report's fields from the
// board's state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "main/kora/neighbours.h"
#include "tests/main/kora/fleet/tfms_test_fixture.h"

namespace {

using teltonika::Bytes;

class TFMSEventIndexTest : public TFMSTestFixture {
 protected:
  void SetUp() override {
    TFMSTestFixture::SetUp();
    board->SetRecord(true);
    board->SetLaLongitude(-33.5, 151.25);
    board->SetSpeed(100);
    conf->Speed.Type = 1;
  }
  std::string Index() const { return root.ReadFile(TFMSFileManager::kEvtInfoPath); }
};

// A little-endian record count followed by two 31-byte records, the exact bytes the fixture's
// board state and the two writes below produce. The drain test also starts from this image.
const uint8_t kTwoRecords[] = {
    0x02, 0x00, 0x00, 0x00,
    // 0: drowsiness
    0x00, 0x00, 0x01, 0x7B, 0xB2, 0x32, 0xF2, 0x9A, 0x01, 0x00, 0x00, 0xFF, 0xFA, 0xE3, 0x68, 0x00, 0x17, 0x14,
    0x34, 0x3E, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 1: unknown driver
    0x01, 0x00, 0x40, 0xD7, 0xC3, 0x32, 0xF2, 0x9A, 0x01, 0x00, 0x00, 0xFF, 0xFA, 0xE3, 0x68, 0x00, 0x17, 0x14,
    0x34, 0x3E, 0x01, 0x4E, 0x6F, 0x74, 0x20, 0x4C, 0x69, 0x73, 0x74, 0x65, 0x64};

// Each write appends one record and raises the count at the front of the file, so two writes give
// a count of 2.
TEST_F(TFMSEventIndexTest, TwoRecordsByteForByte) {
  Neighbours neighbours;
  // The arguments are the event bit and the time in milliseconds; the other fields come from the
  // board state set in SetUp.
  neighbours.TFMSFileManagerWitreEvtInfo(1, 1765000000123ull);
  neighbours.TFMSFileManagerWitreEvtInfo(64, 1765000004567ull);
  EXPECT_EQ(Index(), std::string(reinterpret_cast<const char*>(kTwoRecords), sizeof(kTwoRecords)));
  EXPECT_EQ(TFMSFileManager::Instance()->ReadTotalCount(), 2);
}

// Either condition alone stops the write before the file is even created: first recording off,
// then recording on but FMSFormat 0.
TEST_F(TFMSEventIndexTest, NothingIsWrittenWhileNotRecordingOrUnderAnotherFormat) {
  Neighbours neighbours;
  board->SetRecord(false);
  neighbours.TFMSFileManagerWitreEvtInfo(1, 1);
  EXPECT_FALSE(root.Exists(TFMSFileManager::kEvtInfoPath));
  board->SetRecord(true);
  conf->Miscellaneous.FMSFormat = 0;
  neighbours.TFMSFileManagerWitreEvtInfo(1, 1);
  EXPECT_FALSE(root.Exists(TFMSFileManager::kEvtInfoPath));
}

// The stored count claims 1000 records, but ReadTotalCount caps it at the records the file really
// holds. ReadEvtInfo is zero-based, so index 1 is the second record (bit 64) and index 2 fails. A
// write then appends after the real records: 4 + 3 × 31 = 97 bytes, count 3.
TEST_F(TFMSEventIndexTest, ACountTheFileCannotBackIsTakenAsTheRecordsItHolds) {
  std::string image(reinterpret_cast<const char*>(kTwoRecords), sizeof(kTwoRecords));
  image[0] = static_cast<char>(0xE8);  // 1000
  image[1] = 0x03;
  root.WriteFile(TFMSFileManager::kEvtInfoPath, image);
  TFMSFileManager* files = TFMSFileManager::Instance();
  EXPECT_EQ(files->ReadTotalCount(), 2);
  evt_info_data record;
  EXPECT_EQ(files->ReadEvtInfo(1, &record), 1);
  EXPECT_EQ(record.eventBit, 64);
  EXPECT_EQ(files->ReadEvtInfo(2, &record), 0);
  // The next record goes after the two and the count becomes 3.
  TFMSFileManager::WitreEvtInfo(2, 5);
  EXPECT_EQ(files->ReadTotalCount(), 3);
  EXPECT_EQ(Index().size(), 4u + 3 * 31);

  // Each file is shorter than the 4-byte count field: it counts as empty and there is nothing to
  // remove.
  for (const char* shortFile : {"", "\x05", "\x05\x00\x00"}) {
    root.WriteFile(TFMSFileManager::kEvtInfoPath, shortFile);
    EXPECT_EQ(files->ReadTotalCount(), 0);
    EXPECT_EQ(files->RemoveEvtInfo(), 0);
  }
}

// Each 0x7C is answered with the oldest record and 0x7E removes it. Once the index is empty, both
// commands are refused, and the file keeps only a zero count.
TEST_F(TFMSEventIndexTest, TheUnitDrainsTheIndexRecordByRecord) {
  root.WriteFile(TFMSFileManager::kEvtInfoPath,
                 std::string(reinterpret_cast<const char*>(kTwoRecords), sizeof(kTwoRecords)));
  struct Entry {
    uint16_t count;
    uint8_t bit;
    uint64_t time;
    std::string name;
  };
  // The count in each answer includes the record being sent: 2 for the first, 1 for the last. The
  // first record's name is empty.
  const Entry entries[] = {{2, 1, 1765000000123ull, ""}, {1, 64, 1765000004567ull, "Not Listed"}};
  for (const Entry& e : entries) {
    const auto list = Answers(teltonika::Frame(0x0C0D, 0x7C));
    ASSERT_EQ(list.size(), 1u);
    const Bytes& f = list[0];
    // The answer is 52 bytes: 8 header bytes, a 42-byte payload and a 2-byte CRC. The payload
    // holds count, two zero bytes, bit, time, latitude, longitude, speed, status, then the name
    // from offset 31.
    ASSERT_EQ(f.size(), 52u);
    EXPECT_EQ(f[7], 0x07);
    EXPECT_EQ(bytecodec::GetLe16(f.data() + 5), 0x0C0D);
    EXPECT_EQ(bytecodec::GetLe16(f.data() + 8), e.count);
    EXPECT_EQ(bytecodec::GetLe16(f.data() + 10), 0);
    EXPECT_EQ(f[12], e.bit);
    EXPECT_EQ(bytecodec::GetLe64(f.data() + 13), e.time);
    // The position goes out in units of 1/10000 degree: -33.5 × 10000 = -335000 and 151.25 × 10000
    // = 1512500. In this answer it is little-endian; the event report sends it big-endian.
    EXPECT_EQ(static_cast<int32_t>(bytecodec::GetLe32(f.data() + 21)), -335000);
    EXPECT_EQ(static_cast<int32_t>(bytecodec::GetLe32(f.data() + 25)), 1512500);
    // 62 is the fixture's speed of 100 under Speed.Type 1.
    EXPECT_EQ(f[29], 62);
    EXPECT_EQ(f[30], 1);
    // The name is read up to its first zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 31)), e.name);
    TPacket packet = teltonika::Packet(f);
    EXPECT_EQ(CRC_Check(&packet), 1);

    const auto cleared = Answers(teltonika::Frame(0x0C0E, 0x7E));
    ASSERT_EQ(cleared.size(), 1u);
    // Bytes 7..10 of the answer are the ACK command, the acknowledged command and two zero bytes.
    EXPECT_EQ(Bytes(cleared[0].begin() + 7, cleared[0].begin() + 11), (Bytes{0xF5, 0x7E, 0, 0}));
  }
  // With the index empty, both requests get a NACK carrying the command and the reason bytes 1, 5.
  for (uint8_t command : {0x7C, 0x7E}) {
    const auto refused = Answers(teltonika::Frame(1, command));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(Bytes(refused[0].begin() + 7, refused[0].begin() + 11), (Bytes{0xF6, command, 1, 5}));
  }
  EXPECT_EQ(Index(), std::string("\0\0\0\0", 4));
}

// Report expects EventSend to queue exactly one 43-byte frame with command 0x00 and id 0. It
// returns the 33 payload bytes between the header and the CRC.
class TFMSEventReportTest : public TFMSTestFixture {
 protected:
  // The report's payload (frame bytes 8..40).
  Bytes Report() {
    TFMSTxManager::Instance()->EventSend();
    const auto frames = Sent();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    EXPECT_EQ(frames[0].size(), 43u);
    EXPECT_EQ(frames[0][7], 0x00);
    EXPECT_EQ(bytecodec::GetLe16(frames[0].data() + 5), 0);
    return Bytes(frames[0].begin() + 8, frames[0].begin() + 41);
  }
  // The driver name sits at payload offset 2 and is at most 10 bytes long; it ends at the first
  // zero byte if there is one.
  static std::string Driver(const Bytes& r) {
    return std::string(reinterpret_cast<const char*>(r.data() + 2), strnlen(reinterpret_cast<const char*>(r.data() + 2), 10));
  }
};

// Type 0 sends the speed as it is and Type 1 turns 100 into 62. Under Type 0, 1000 does not fit
// the one-byte field and saturates to 255.
TEST_F(TFMSEventReportTest, SpeedInTheSettingsUnit) {
  board->SetSpeed(100);
  conf->Speed.Type = 0;
  EXPECT_EQ(Report()[0], 100);
  conf->Speed.Type = 1;
  EXPECT_EQ(Report()[0], 62);
  board->SetSpeed(1000);
  conf->Speed.Type = 0;
  EXPECT_EQ(Report()[0], 255);
}

// Each row sets one source and expects one bit: pfid 0x20, 0x04, 0x200 and 0x20000 give 0x01,
// 0x02, 0x04 and 0x40; psr 0x2, 0x4 and 0x8 give 0x08, 0x10 and 0x80; absence gives 0x20. The
// combined row sets every source, so all bits OR to 0xFF, and a row with nothing set gives 0.
TEST_F(TFMSEventReportTest, EventBitsOfEnabledWarnings) {
  struct Case {
    unsigned pfid;
    uint32_t psr;
    bool absent;
    uint8_t expected;
  };
  const Case cases[] = {
      {0x20, 0, false, 0x01},  {0x04, 0, false, 0x02},   {0x200, 0, false, 0x04}, {0, 0x2, false, 0x08},
      {0, 0x4, false, 0x10},   {0, 0, true, 0x20},       {0x20000, 0, false, 0x40}, {0, 0x8, false, 0x80},
      {0x20624, 0xE, true, 0xFF}, {0, 0, false, 0x00},
  };
  conf->DSM.Drowsiness.Enable = 1;
  conf->DSM.Distraction.Enable = 2;
  conf->DSM.Yawning.Enable = 1;
  conf->DSM.Phone.Enable = 1;
  conf->DSM.Smoking.Enable = 1;
  conf->DSM.Seatbelt.Enable = 1;
  for (const Case& c : cases) {
    board->SetPfid(c.pfid);
    TagPSRResult psr{};
    psr.word[0] = c.psr;
    board->SetPsr(psr);
    TagFaceDetectResult face{};
    face.absence = c.absent ? 1 : 0;
    board->SetFaceAbsence(face);
    EXPECT_EQ(Report()[1], c.expected) << std::hex << c.pfid << " " << c.psr;
  }
  // Disabled warnings are masked; absence and the unknown-driver bit stay.
  conf->DSM.Drowsiness.Enable = 0;
  conf->DSM.Distraction.Enable = 0;
  conf->DSM.Yawning.Enable = 0;
  conf->DSM.Phone.Enable = 0;
  conf->DSM.Smoking.Enable = 0;
  conf->DSM.Seatbelt.Enable = 0;
  board->SetPfid(0x20624);
  TagPSRResult psr{};
  psr.word[0] = 0xE;
  board->SetPsr(psr);
  TagFaceDetectResult face{};
  face.absence = 1;
  board->SetFaceAbsence(face);
  // Only absence (0x20) and the pfid 0x20000 bit (0x40) survive the mask: 0x20 | 0x40 = 0x60.
  EXPECT_EQ(Report()[1], 0x60);
}

// Absence overrides any name with "Absence". The board's "Not listed" is sent as "Not Listed", and
// other names go through unchanged.
TEST_F(TFMSEventReportTest, DriverName) {
  TagFaceDetectResult face{};
  face.absence = 1;
  board->SetFaceAbsence(face);
  EXPECT_EQ(Driver(Report()), "Absence");
  face.absence = 0;
  board->SetFaceAbsence(face);
  // The board keeps a 20-byte name field.
  auto setFaceName = [&](const char* name) {
    // The zero-filled buffer keeps the rest of the board's name field empty after the copied
    // characters.
    unsigned char field[SharedData::kNameSize] = {};
    std::memcpy(field, name, std::strlen(name));
    board->SetCurrentFaceName(field, static_cast<int>(std::strlen(name)));
  };
  setFaceName("Not listed");
  EXPECT_EQ(Driver(Report()), "Not Listed");
  setFaceName("KIM");
  EXPECT_EQ(Driver(Report()), "KIM");
}

// The status byte at offset 12 is 0 when not recording, 1 when recording without voice and 2 when
// recording with voice.
TEST_F(TFMSEventReportTest, RecordingGpsAndStatus) {
  EXPECT_EQ(Report()[12], 0);
  board->SetRecord(true);
  conf->DVR.VoiceRecording = false;
  EXPECT_EQ(Report()[12], 1);
  conf->DVR.VoiceRecording = true;
  EXPECT_EQ(Report()[12], 2);

  board->SetLaLongitude(-33.5, 151.25);
  board->GpsValid.store(false);
  Bytes r = Report();
  // Without a valid fix, the GPS byte is 0 and the position is zeroed even though the board holds
  // one.
  EXPECT_EQ(r[13], 0);
  EXPECT_EQ(bytecodec::GetBe32(r.data() + 14), 0u);
  board->GpsValid.store(true);
  r = Report();
  EXPECT_EQ(r[13], 2);
  EXPECT_EQ(static_cast<int32_t>(bytecodec::GetBe32(r.data() + 14)), -335000);
  EXPECT_EQ(static_cast<int32_t>(bytecodec::GetBe32(r.data() + 18)), 1512500);
  board->SetLaLongitude(0, 0);
  // A valid fix at 0, 0 is reported with GPS byte 1 instead of 2.
  EXPECT_EQ(Report()[13], 1);

  struct Case {
    int error;
    bool covered;
    uint8_t expected;
  };
  // Error bits 0x4, 0x8 and 0x10 map to 1, 2 and 4, and a covered camera adds 0x10: 1 | 2 | 4 |
  // 0x10 = 0x17. The bits of 0x23 map to nothing.
  const Case cases[] = {{0x4, false, 1}, {0x8, false, 2}, {0x10, false, 4}, {0x1C, true, 0x17}, {0x23, false, 0}};
  for (const Case& c : cases) {
    board->SetErrorCode(c.error);
    board->SetCameraCovered(c.covered);
    EXPECT_EQ(Report()[22], c.expected) << c.error;
  }

  // The wall clock's seconds go out as milliseconds at offset 23, so 1765000000 becomes
  // 1765000000000.
  clock.SetWall(1765000000);
  r = Report();
  EXPECT_EQ(bytecodec::GetLe64(r.data() + 23), 1765000000000ull);
  EXPECT_EQ(r[32], 1);
}

// Reporting the G-sensor event clears the board's flag, so the next report carries 0.
TEST_F(TFMSEventReportTest, GSensorEventIsReportedOnce) {
  board->SetGsensor(true);
  EXPECT_EQ(Report()[31], 1);
  EXPECT_EQ(Report()[31], 0);
  EXPECT_FALSE(board->GetGsensor());
}

}  // namespace
