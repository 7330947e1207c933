// The driving data of the recordings, read from a real state board, the
// settings and the face-ID store of a test root: the subtitle collector's
// JSON text (keys, values, layout, size) and the clip overlay's record
// (event priority, upper case, location, date, the IMPACT mark on a driven
// clock).
#include "main/kora/record/subtitle_collector.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/record/zk_gather.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_root.h"

namespace {

constexpr char kVssSerial[] = "21030c410752550119";  // "210312A7RU0125"

// One board root for the suite (laying one out takes a while); a fresh
// board, settings and store for each test.
class DrivingDataTest : public ::testing::Test {
 protected:
  // The TestRoot is made once for the suite and deleted after it; per-test state lives in
  // singletons that TearDown destroys.
  static void SetUpTestSuite() { sRoot = new TestRoot(); }
  static void TearDownTestSuite() {
    delete sRoot;
    sRoot = nullptr;
  }
  void SetUp() override {
    // SharedManager::Init gives the board that the setters below write to and that
    // DrivingDataSources::Process reads.
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = Singleton<SharedManager>::Instance()->GetMemory();
    ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(kVssSerial));
    // TZ is saved and set to UTC, so the overlay's date fields match the fake clock's seconds.
    // TearDown puts the saved value back.
    mTimeZone = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // The face-ID store, the settings and the board are destroyed, so the next test starts each of
    // them fresh.
    FaceIDManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
    setenv("TZ", mTimeZone.c_str(), 1);
    tzset();
  }

  DrivingDataSources Sources() const { return DrivingDataSources::Process(); }
  // ordered_json keeps the keys in the order the collector inserts them, which the order test
  // relies on.
  nlohmann::ordered_json Collect() const { return SubtitleCollector(Sources()).Collect(); }
  calib_conf& Conf() { return *ConfigManager::Instance()->GetCalibConf(); }

  // The name is copied into a zero-filled field of kNameSize bytes. A name as long as the field
  // leaves no terminating zero.
  void MatchName(const std::string& name) {
    unsigned char field[SharedData::kNameSize] = {};
    std::memcpy(field, name.data(), std::min(name.size(), sizeof(field)));
    board->SetCurrentFaceMatchName(field, static_cast<int>(sizeof(field)));
  }
  void Absent(bool absent) {
    TagFaceDetectResult face{};
    face.absence = absent ? 1 : 0;
    board->SetFaceAbsence(face);
  }
  // Adds a driver to the face-ID store. The collector only reports a matched name while the store
  // holds a driver.
  void AddDriver(const char* name) {
    _DataFaceID driver;
    std::memset(&driver, 0, sizeof(driver));
    std::strcpy(driver.name, name);
    ASSERT_TRUE(FaceIDManager::Instance()->AddFaceID(driver));
  }
  // Sets only the first PSR word; the other words stay zero.
  void Psr(uint32_t first) {
    TagPSRResult psr{};
    psr.word[0] = first;
    board->SetPsr(psr);
  }

  static TestRoot* sRoot;
  SharedData* board = nullptr;
  std::string mTimeZone;
};

TestRoot* DrivingDataTest::sRoot = nullptr;

// --- Subtitle text ------------------------------------------------------------

TEST_F(DrivingDataTest, SpeedFollowsTheSpeedType) {
  struct Case {
    uint8_t type;
    unsigned speed;
    int reported;
  };
  // Type 0 reports the speed as it is. Types 1 and 2 both convert it: 100 gives 62 and 250 gives
  // 155, while 1 stays 1 and 0 stays 0. SPEEDUNIT echoes the type and SPEEDSOURCE echoes the
  // Signal setting.
  for (const Case& c : {Case{0, 100, 100}, Case{1, 100, 62}, Case{1, 0, 0}, Case{1, 1, 1}, Case{2, 250, 155}}) {
    Conf().Speed.Type = c.type;
    Conf().Speed.Signal = 3;
    board->SetSpeed(c.speed);
    const nlohmann::ordered_json text = Collect();
    EXPECT_EQ(text["SPEED"], c.reported) << int{c.type} << " " << c.speed;
    EXPECT_EQ(text["SPEEDUNIT"], c.type);
    EXPECT_EQ(text["SPEEDSOURCE"], 3);
  }
}

TEST_F(DrivingDataTest, ModelFollowsTheCameraId) {
  // Ids 1 and 2 each have their own model name, while 0, 3 and -1 all get the same fallback name.
  for (const auto& [id, model] : std::vector<std::pair<int, const char*>>{
           {1, "KORA7"}, {2, "KORA7SE"}, {0, "KORA22"}, {3, "KORA22"}, {-1, "KORA22"}}) {
    board->CameraID = id;
    EXPECT_EQ(Collect()["MODEL"], model) << id;
  }
}

// Absence outranks the matched name. A present driver with an empty store leaves the DRIVER key
// out altogether, rather than writing an empty string.
TEST_F(DrivingDataTest, DriverIsAbsenceTheMatchNameOrLeftOut) {
  MatchName("Alice");
  Absent(true);
  EXPECT_EQ(Collect()["DRIVER"], "Absence");
  Absent(false);
  EXPECT_FALSE(Collect().contains("DRIVER"));  // the store is empty
  AddDriver("Alice");
  EXPECT_EQ(Collect()["DRIVER"], "Alice");
  MatchName(std::string(20, 'n'));  // the board's field, unterminated
  EXPECT_EQ(Collect()["DRIVER"], std::string(20, 'n'));
}

// Every member from its source, in the recordings' order and layout.
TEST_F(DrivingDataTest, TextCarriesEveryValueInOrderAndLayout) {
  board->CameraID = 1;
  Conf().Speed.Type = 0;
  Conf().Speed.Signal = 1;
  board->SetSpeed(57);
  board->SetGsensor(-12, 34, 1020);
  board->GpsValid = true;
  board->SetLaLongitude(37.5, 127.25);
  // PSR word 0x0A is written as decimal 10, and PFID 0x60 as 96.
  Psr(0x0A);
  board->SetPfid(0x60);
  board->PoseYaw = 11;
  board->PosePitch = -12;
  board->PoseRawYaw = 13;
  board->PoseRawPitch = -14;
  face_info_t face{};
  // Face words 3, 4 and 5 become CPITCH, CYAW and CROLL, in that order.
  face.word[3] = 21;
  face.word[4] = 22;
  face.word[5] = -23;
  board->SetPfidRaw(face);
  // IYAW and IPITCH come from the gaze calibration, not from the board.
  ConfigManager::Instance()->GetCalibGaze()->IYAW = 5;
  ConfigManager::Instance()->GetCalibGaze()->IPITCH = -6;
  Absent(false);

  // The text uses four-space indents and " : " between key and value. FIX is 1 because GpsValid is
  // set. There is no DRIVER key, because the store is still empty.
  EXPECT_EQ(SubtitleCollector(Sources()).Build(),
            "{\n"
            "    \"MODEL\" : \"KORA7\",\n"
            "    \"VERSION\" : \"2.8.3\",\n"
            "    \"SERIAL\" : \"210312A7RU0125\",\n"
            "    \"SPEEDUNIT\" : 0,\n"
            "    \"SPEEDSOURCE\" : 1,\n"
            "    \"SPEED\" : 57,\n"
            "    \"GSENSOR\" : {\n"
            "        \"X\" : -12,\n"
            "        \"Y\" : 34,\n"
            "        \"Z\" : 1020\n"
            "    },\n"
            "    \"GPS\" : {\n"
            "        \"FIX\" : 1,\n"
            "        \"LA\" : 37.5,\n"
            "        \"LO\" : 127.25\n"
            "    },\n"
            "    \"PSR\" : 10,\n"
            "    \"PFID\" : 96,\n"
            "    \"ALGO\" : {\n"
            "        \"YAW\" : 11,\n"
            "        \"PITCH\" : -12,\n"
            "        \"LYAW\" : 13,\n"
            "        \"LPITCH\" : -14,\n"
            "        \"CPITCH\" : 21,\n"
            "        \"CYAW\" : 22,\n"
            "        \"CROLL\" : -23,\n"
            "        \"IYAW\" : 5,\n"
            "        \"IPITCH\" : -6\n"
            "    }\n"
            "}");
  // With a stored and matched driver, DRIVER is inserted between GPS and PSR.
  AddDriver("Bob");
  MatchName("Bob");
  const nlohmann::ordered_json text = Collect();
  std::vector<std::string> keys;
  for (const auto& member : text.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"MODEL", "VERSION", "SERIAL", "SPEEDUNIT", "SPEEDSOURCE", "SPEED",
                                            "GSENSOR", "GPS", "DRIVER", "PSR", "PFID", "ALGO"}));
}

// The largest values every source can hold still fit the writer's buffer,
// and the text parses back.
TEST_F(DrivingDataTest, WorstCaseTextFitsTheWritersBufferAndParses) {
  ASSERT_TRUE(ConfigManager::Instance()->WriteSerial("ffffffffffffffffff"));  // 20 characters, not UTF-8
  Conf().Speed.Type = 0;
  Conf().Speed.Signal = 255;
  board->CameraID = INT_MIN;
  board->SetSpeed(UINT_MAX);
  board->SetGsensor(INT_MIN, INT_MIN, INT_MIN);
  board->GpsValid = true;
  board->SetLaLongitude(-std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min());
  Psr(UINT32_MAX);
  board->SetPfid(UINT_MAX);
  for (auto* word : {&board->PoseYaw, &board->PosePitch, &board->PoseRawYaw, &board->PoseRawPitch}) *word = INT_MIN;
  face_info_t face{};
  for (int32_t& word : face.word) word = INT_MIN;
  board->SetPfidRaw(face);
  ConfigManager::Instance()->GetCalibGaze()->IYAW = INT_MIN;
  ConfigManager::Instance()->GetCalibGaze()->IPITCH = INT_MIN;
  AddDriver("x");
  MatchName(std::string(20, '\xC3'));  // lead bytes without their continuation
  Absent(false);

  const std::string text = SubtitleCollector(Sources()).Build();
  // The text must fit in kTextSize bytes, the writer's buffer.
  EXPECT_LE(text.size(), SubtitleCollector::kTextSize);
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["SPEED"], UINT_MAX);
  EXPECT_EQ(parsed["GPS"]["LA"], -std::numeric_limits<double>::max());
  EXPECT_EQ(parsed["DRIVER"].get<std::string>().size(), 20u * 3);  // each byte a U+FFFD
}

TEST_F(DrivingDataTest, NoBoardNoText) {
  // With no board, Build returns an empty string even though the settings are present.
  EXPECT_EQ(SubtitleCollector(DrivingDataSources(nullptr, ConfigManager::Instance(), nullptr)).Build(), "");
}

// --- Overlay record ------------------------------------------------------------

TEST_F(DrivingDataTest, OverlayEventIsTheFirstThatApplies) {
  // Each case sets an event together with others that must lose to it. Yawning beats smoking;
  // mobile use beats smoking and impact; smoking beats impact; impact beats a covered camera; a
  // covered camera beats the seatbelt bit. The last case's bits give no event.
  struct Case {
    unsigned pfid;
    uint32_t psr;
    bool impact;
    bool covered;
    const char* event;
  };
  const Case cases[] = {
      {0x20, 2, false, false, "DROWSINESS"},  // drowsy and phone
      {0x40, 0, true, true, "DROWSINESS"},    {0x04, 2, false, false, "DISTRACTION"},
      {0x08, 0, false, false, "DISTRACTION"}, {0x200, 4, false, false, "YAWNING"},
      {0, 2 | 4, true, false, "MOBILE USE"},  {0, 4, true, false, "SMOKING"},
      {0, 8, true, true, "IMPACT"},           {0, 8, false, true, "CAM BLOCK"},
      {0, 8, false, false, "NO SEATBELT"},    {0x10 | 0x100 | 0x1, 1 | 16, false, false, ""},
  };
  FakeClock clock;
  ZkGatherer gatherer(clock);
  for (const Case& c : cases) {
    board->SetPfid(c.pfid);
    Psr(c.psr);
    board->SetOSDGsen(c.impact);
    board->SetCameraCovered(c.covered);
    ZKRealTime record;
    // The record is filled with 0x5A, so an empty expected event proves the event field is written
    // even when nothing applies.
    std::memset(&record, 0x5A, sizeof(record));
    gatherer.Gather(Sources(), &record);
    // The fake clock never advances here, so an impact mark raised by a case is not lowered during
    // this loop.
    EXPECT_STREQ(record.event, c.event) << std::hex << c.pfid << " " << c.psr << " " << c.impact << c.covered;
  }
}

TEST_F(DrivingDataTest, OverlayTextsInUpperCaseLocationOnlyWithAFix) {
  FakeClock clock(1767323045);  // 2026-01-02 03:04:05 UTC
  ZkGatherer gatherer(clock);
  AddDriver("alice");
  MatchName("alice");
  Absent(false);
  board->SetSpeed(88);
  board->SetLaLongitude(37.5, 127.25);
  // The coordinates are set but not valid, so the record expects 0.0 for both.
  board->GpsValid = false;
  ZkGather(nullptr);  // nothing to fill
  // Gathers into the shared zkRealTime, and ReadZkRealTime returns a copy of it.
  gatherer.Gather(Sources(), &zkRealTime);
  ZKRealTime record = ReadZkRealTime();
  EXPECT_STREQ(record.version, "2.8.3");
  EXPECT_STREQ(record.serial, "210312A7RU0125");
  // The matched name is written in upper case.
  EXPECT_STREQ(record.driver, "ALICE");
  EXPECT_STREQ(record.event, "");
  EXPECT_EQ(record.speed, 88);
  EXPECT_EQ(record.latitude, 0.0);
  EXPECT_EQ(record.longitude, 0.0);
  EXPECT_EQ((std::vector<int>{record.year, record.month, record.day, record.hour, record.minute, record.second}),
            (std::vector<int>{2026, 1, 2, 3, 4, 5}));

  board->GpsValid = true;
  Absent(true);
  gatherer.Gather(Sources(), &zkRealTime);
  record = ReadZkRealTime();
  EXPECT_EQ(record.latitude, 37.5);
  EXPECT_EQ(record.longitude, 127.25);
  EXPECT_STREQ(record.driver, "ABSENCE");

  // A present driver and an empty store: no driver text.
  Absent(false);
  // Deleting entry 0 empties the store, since only one driver was added.
  FaceIDManager::Instance()->DeleteFaceID(0);
  gatherer.Gather(Sources(), &record);
  EXPECT_STREQ(record.driver, "");
}

// The G-sensor's mark shows for five seconds from the first gather that saw
// it, then the gather lowers it; a new mark starts a new five seconds.
TEST_F(DrivingDataTest, ImpactShowsForFiveSecondsThenTheMarkIsLowered) {
  FakeClock clock;
  ZkGatherer gatherer(clock);
  ZKRealTime record{};
  // This SetGsensor overload raises the OSD impact mark that the gatherer shows.
  board->SetGsensor(true);  // raises the OSD mark
  ASSERT_TRUE(board->GetOSDGsen());
  gatherer.Gather(Sources(), &record);
  EXPECT_STREQ(record.event, "IMPACT");
  clock.Advance(std::chrono::milliseconds(4900));
  gatherer.Gather(Sources(), &record);
  EXPECT_STREQ(record.event, "IMPACT");
  EXPECT_TRUE(board->GetOSDGsen());
  // 5.1 s have now passed since the first gather saw the mark, so this gather lowers it. The next
  // gather then shows no event.
  clock.Advance(std::chrono::milliseconds(200));  // 5.1 s
  gatherer.Gather(Sources(), &record);
  EXPECT_FALSE(board->GetOSDGsen());
  gatherer.Gather(Sources(), &record);
  EXPECT_STREQ(record.event, "");

  // Raised again later: five seconds from the gather that sees it.
  clock.Advance(std::chrono::seconds(30));
  board->SetOSDGsen(true);
  gatherer.Gather(Sources(), &record);
  clock.Advance(std::chrono::milliseconds(4900));
  gatherer.Gather(Sources(), &record);
  EXPECT_STREQ(record.event, "IMPACT");
  EXPECT_TRUE(board->GetOSDGsen());
  clock.Advance(std::chrono::milliseconds(200));
  gatherer.Gather(Sources(), &record);
  EXPECT_FALSE(board->GetOSDGsen());
}

}  // namespace
