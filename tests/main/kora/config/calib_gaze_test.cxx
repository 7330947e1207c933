// The gaze calibration record: its flash text, the reader's type rules, and
// WriteGaze / ReadGaze through the partition-4 file of a board root.
#include "main/kora/config/calib_gaze.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "main/kora/config/config_manager.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/config/mtd_ctrl.h"
#include "main/kora/display/save_image_manager.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"

namespace {

// This is the exact text that Make must produce for Record(0xF0005, true, true, -7, 3, 8, -7, 3),
// with keys in this order. 983045 is 0xF0005 written in decimal.
constexpr char kGolden[] =
    R"({"GAZE":{"MAGIC":983045,"FACE_DETECTED":true,"MOUTH_DETECTED":true,"YAW":-7,"PITCH":3,)"
    R"("MOUTH_RATIO":8,"IYAW":-7,"IPITCH":3}})";

// The memset zeroes every field that is not set below, padding included, so each result differs
// only in the pose values passed in.
TagCamSetupResult SetupResult(int yaw, int pitch, int mouthRatio, int initYaw, int initPitch) {
  TagCamSetupResult r;
  std::memset(&r, 0, sizeof(r));
  r.code = 8;
  r.faceDetected = 1;
  r.mouthDetected = 1;
  r.yaw = yaw;
  r.pitch = pitch;
  r.mouthRatio = mouthRatio;
  r.initYaw = initYaw;
  r.initPitch = initPitch;
  return r;
}

// The text stored in partition 4, up to its terminator ("" when none).
std::string StoredText() {
  // The buffer holds one zeroed slot. If the read fails, the result is "". Otherwise strnlen,
  // bounded by length, cuts the text at its first zero byte, so an erased slot also yields "".
  unsigned char buffer[MTDCtrl::kRecordSlotSize] = {};
  int length = 0;
  MTDCtrl mtd;
  if (!mtd.MTDReadGaze(buffer, length)) return "";
  // Stored with its terminator.
  EXPECT_EQ(buffer[length - 1], 0);
  return std::string(reinterpret_cast<char*>(buffer), strnlen(reinterpret_cast<char*>(buffer), length));
}

// The terminator is appended before writing so the slot holds the same layout that StoredText
// checks for.
void StoreText(const std::string& text) {
  std::string record = text;
  record.push_back('\0');
  MTDCtrl mtd;
  ASSERT_TRUE(mtd.MTDWriteGaze(reinterpret_cast<unsigned char*>(&record[0]), static_cast<int>(record.size())));
}

// Compares every byte of both records, the spare field included. A single differing field, or a
// byte left over, fails it.
bool SameRecord(const calib_gaze& a, const calib_gaze& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Starts from a default-constructed record and overwrites the eight listed fields, so spare keeps
// its constructed value.
calib_gaze Record(uint32_t magic, bool face, bool mouth, int yaw, int pitch, int ratio, int iyaw, int ipitch) {
  calib_gaze g;
  g.MAGIC = magic;
  g.FACE_DETECTED = face;
  g.MOUTH_DETECTED = mouth;
  g.YAW = yaw;
  g.PITCH = pitch;
  g.MOUTH_RATIO = ratio;
  g.IYAW = iyaw;
  g.IPITCH = ipitch;
  return g;
}

// Each test gets a fresh TestRoot, and with it fresh flash files. TearDown destroys the
// SaveImageManager singleton so a save flag set in one test does not carry into the next.
class CalibGazeTest : public ::testing::Test {
 protected:
  void TearDown() override { SaveImageManager::Destroy(); }

  // A manager started as at power-on over the root's flash.
  std::unique_ptr<ConfigManager> Start() {
    auto manager = std::make_unique<ConfigManager>();
    EXPECT_TRUE(manager->Init());
    return manager;
  }

  TestRoot root;
};

// A fresh record has YAW 5 and MOUTH_RATIO 8, with everything else 0. Make replaces the whole
// "unchanged" text rather than appending to it.
TEST(CalibGazeJsonTest, DefaultsAndGoldenText) {
  const calib_gaze fresh;
  EXPECT_TRUE(SameRecord(fresh, Record(0, false, false, 5, 0, 8, 0, 0)));
  EXPECT_EQ(uint8_t{fresh.spare}, 0);

  std::string text = "unchanged";
  ASSERT_TRUE(CalibGazeJson::Make(Record(0xF0005, true, true, -7, 3, 8, -7, 3), text));
  EXPECT_EQ(text, kGolden);
  // A marker with bit 31 is written from the signed value and comes back.
  ASSERT_TRUE(CalibGazeJson::Make(Record(0x800F0005u, false, true, 0, 0, 0, 0, 0), text));
  EXPECT_NE(text.find("\"MAGIC\":-2146500603,"), std::string::npos) << text;
  calib_gaze back;
  ASSERT_TRUE(CalibGazeJson::Parse(text, &back));
  EXPECT_EQ(uint32_t{back.MAGIC}, 0x800F0005u);
}

// Every case starts from the same non-default record. An accepted text sets any field it does not
// validly supply to 0: "YAW":"12" gives 0, not 2. A refused text leaves the record as it was.
TEST(CalibGazeJsonTest, ReaderTakesOnlyExactTypes) {
  const calib_gaze golden = Record(0xF0005, true, true, -7, 3, 8, -7, 3);
  struct Case {
    const char* text;
    bool result;
    calib_gaze expected;
  };
  const calib_gaze untouched = Record(1, false, true, 2, 3, 4, 5, 6);
  const calib_gaze zeros = Record(0, false, false, 0, 0, 0, 0, 0);
  // 2147483648 is one above INT32_MAX and -2147483649 is one below INT32_MIN, so both become 0.
  // The exact bounds in IYAW and IPITCH are taken.
  const Case cases[] = {
      {kGolden, true, golden},
      // A string, a real number and an integer outside int32 are no int.
      {R"({"GAZE":{"MAGIC":983045,"FACE_DETECTED":true,"MOUTH_DETECTED":true,"YAW":"12","PITCH":3,)"
       R"("MOUTH_RATIO":8,"IYAW":-7,"IPITCH":3}})",
       true, Record(0xF0005, true, true, 0, 3, 8, -7, 3)},
      {R"({"GAZE":{"YAW":12.0,"PITCH":2147483648,"MOUTH_RATIO":-2147483649,"IYAW":-2147483648,)"
       R"("IPITCH":2147483647}})",
       true, Record(0, false, false, 0, 0, 0, INT32_MIN, INT32_MAX)},
      // 1 is no bool, true is no int.
      {R"({"GAZE":{"FACE_DETECTED":1,"MOUTH_DETECTED":true,"MAGIC":true}})", true,
       Record(0, false, true, 0, 0, 0, 0, 0)},
      // Without "GAZE" (or with one that is no object) every field is 0.
      {"{}", true, zeros},
      {R"({"gaze":{"YAW":3}})", true, zeros},
      {R"({"GAZE":[1,2]})", true, zeros},
      // Not JSON, or not an object at the top: refused, record untouched.
      {"", false, untouched},
      {R"({"GAZE":{"YAW":3})", false, untouched},
      {"[1,2,3]", false, untouched},
      {"\"GAZE\"", false, untouched},
  };
  for (const Case& c : cases) {
    calib_gaze out = untouched;
    EXPECT_EQ(CalibGazeJson::Parse(c.text, &out), c.result) << c.text;
    EXPECT_TRUE(SameRecord(out, c.expected)) << c.text << " YAW " << out.YAW << " MAGIC " << out.MAGIC;
  }
}

// With init set to true, WriteGaze prints the "Init Save" line with the pose and writes the golden
// text to partition 4.
TEST_F(CalibGazeTest, WriteGazeStoresTheTextAndARestartLoadsIt) {
  auto manager = Start();
  manager->GetCalibGaze()->MAGIC |= calib_gaze::kInitialStoredBits;
  TagCamSetupResult r = SetupResult(-7, 3, 8, -7, 3);
  std::string printed;
  {
    StdoutCapture out;
    ASSERT_TRUE(manager->WriteGaze(r, true));
    printed = out.Text();
  }
  EXPECT_NE(printed.find("Init Save -7 3\n"), std::string::npos) << printed;
  EXPECT_EQ(StoredText(), kGolden);

  // Power cycle: the record comes back from flash.
  manager.reset();
  // The new manager's Init reads partition 4 and rebuilds the record, MAGIC included.
  auto restarted = Start();
  EXPECT_TRUE(SameRecord(*restarted->GetCalibGaze(), Record(0xF0005, true, true, -7, 3, 8, -7, 3)));
}

// With init set to false, IYAW and IPITCH keep 10 and 11 from the first write instead of taking 99
// and 98. The other fields come from the later result, and MAGIC stays 0 because nothing set it.
TEST_F(CalibGazeTest, WriteWithoutInitKeepsTheInitialPose) {
  auto manager = Start();
  TagCamSetupResult first = SetupResult(1, 2, 9, 10, 11);
  ASSERT_TRUE(manager->WriteGaze(first, true));
  TagCamSetupResult later = SetupResult(-4, -5, 6, 99, 98);
  later.mouthDetected = 0;
  std::string printed;
  {
    StdoutCapture out;
    ASSERT_TRUE(manager->WriteGaze(later, false));
    printed = out.Text();
  }
  EXPECT_EQ(printed.find("Init Save"), std::string::npos);
  const calib_gaze expected = Record(0, true, false, -4, -5, 6, 10, 11);
  EXPECT_TRUE(SameRecord(*manager->GetCalibGaze(), expected));
  calib_gaze stored;
  ASSERT_TRUE(manager->ParseJsonGaze(StoredText(), &stored));
  EXPECT_TRUE(SameRecord(stored, expected));
}

TEST_F(CalibGazeTest, FailedFlashWriteReportsFalseButKeepsTheNewValues) {
  auto manager = Start();
  // Removing the partition's device file in the test root makes the flash write fail.
  ASSERT_EQ(unlink(root.Path("/dev/mtd4").c_str()), 0);
  TagCamSetupResult r = SetupResult(12, 13, 14, 15, 16);
  EXPECT_FALSE(manager->WriteGaze(r, true));
  // The record in memory already holds the new pose even though WriteGaze returned false.
  EXPECT_TRUE(SameRecord(*manager->GetCalibGaze(), Record(0, true, true, 12, 13, 14, 15, 16)));
}

TEST_F(CalibGazeTest, WriteHoldsTheFlashBusyGuard) {
  auto manager = Start();
  SaveImageManager::Instance()->SetSaveFlag(true);
  TagCamSetupResult r = SetupResult(1, 1, 1, 1, 1);
  // WriteGaze takes the busy guard and releases it before returning. TearDown's Destroy then
  // clears the singleton for the next test.
  ASSERT_TRUE(manager->WriteGaze(r, false));
  // The flag reads as it was set once the access is over.
  EXPECT_TRUE(SaveImageManager::Instance()->GetSaveFlag());
}

TEST_F(CalibGazeTest, StartUpKeepsDefaultsForEmptyOrCorruptFlash) {
  {
    auto manager = Start();  // erased partition
    EXPECT_TRUE(SameRecord(*manager->GetCalibGaze(), calib_gaze()));
    EXPECT_FALSE(manager->ReadGaze());
  }
  // A truncated JSON text is stored, so Init logs the parse error and keeps the constructed
  // defaults, with YAW 5 and MOUTH_RATIO 8.
  StoreText("{\"GAZE\":{\"YAW\":");
  {
    std::string printed;
    std::unique_ptr<ConfigManager> manager;
    {
      StdoutCapture out;
      manager = Start();
      printed = out.Text();
    }
    EXPECT_NE(printed.find("[ERR][config_manager.cxx:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("parse json error !!!"), std::string::npos) << printed;
    EXPECT_TRUE(SameRecord(*manager->GetCalibGaze(), calib_gaze()));
  }
  // A text without "GAZE" loads all zeros, YAW and MOUTH_RATIO too.
  StoreText("{\"OTHER\":1}");
  auto manager = Start();
  EXPECT_TRUE(SameRecord(*manager->GetCalibGaze(), Record(0, false, false, 0, 0, 0, 0, 0)));
}

TEST_F(CalibGazeTest, ResetGazeErasesFlashButKeepsTheRecordInMemory) {
  auto manager = Start();
  TagCamSetupResult r = SetupResult(3, 4, 5, 6, 7);
  ASSERT_TRUE(manager->WriteGaze(r, true));
  // StoredText gives "" here because the erased slot has no text before its first zero byte. The
  // record in memory still holds YAW 3.
  ASSERT_TRUE(manager->ResetGaze());
  EXPECT_EQ(StoredText(), "");
  EXPECT_EQ(int32_t{manager->GetCalibGaze()->YAW}, 3);
  manager.reset();
  // After a restart over the erased partition, the manager holds only the constructor's defaults.
  EXPECT_TRUE(SameRecord(*Start()->GetCalibGaze(), calib_gaze()));
}

}  // namespace
