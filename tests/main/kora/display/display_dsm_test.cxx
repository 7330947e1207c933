// The monitoring overlay, drawn onto a canvas that records every text and
// frame: which items each mode, setting and result brings, in order, with
// place and colour.
#include "main/kora/display/display_dsm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "main/kora/config/calib_gaze.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/display/gx_font.h"
#include "tests/main/kora/display/display_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace {

// {0x25, ...}: model 37; {0x21, ..., 'R', 'U'}: model 33 with VSS.
constexpr char kModel37Serial[] = "25030c41074b520119";
constexpr char kModel33Serial[] = "21030c410752550119";

// One recorded canvas call. rect marks a frame from (x, y) to (x1, y1); a text leaves x1 and y1 at
// 0. Equality compares every field, so place, kind and colour all count.
struct Item {
  bool rect;
  std::string text;
  int x, y, x1, y1;
  OverlayColour colour;
  bool operator==(const Item& other) const {
    return rect == other.rect && text == other.text && x == other.x && y == other.y && x1 == other.x1 &&
           y1 == other.y1 && colour == other.colour;
  }
};

// The colour is printed as names[item.colour], so failure messages show it by name. The table's
// order must follow the values of OverlayColour.
std::ostream& operator<<(std::ostream& out, const Item& item) {
  static const char* names[] = {"red", "green", "blue", "yellow", "black", "white"};
  if (item.rect) {
    return out << "rect(" << item.x << "," << item.y << ")-(" << item.x1 << "," << item.y1 << ") "
               << names[item.colour];
  }
  return out << "\"" << item.text << "\" at (" << item.x << "," << item.y << ") " << names[item.colour];
}

// T and R build the expected items; the colour is white unless one is given.
Item T(const std::string& text, int x, int y, OverlayColour colour = kWhite) { return {false, text, x, y, 0, 0, colour}; }
Item R(int x0, int y0, int x1, int y1, OverlayColour colour = kWhite) { return {true, "", x0, y0, x1, y1, colour}; }

// Keeps every Text and Rect call in call order. Has matches an item exactly, HasText matches any
// text equal to the one given, and HasRect matches any frame.
class Recorder : public OverlayCanvas {
 public:
  void Text(int x, int y, const char* text, OverlayColour colour) override { items.push_back(T(text, x, y, colour)); }
  void Rect(int x0, int y0, int x1, int y1, OverlayColour colour) override {
    items.push_back(R(x0, y0, x1, y1, colour));
  }
  bool Has(const Item& item) const { return std::find(items.begin(), items.end(), item) != items.end(); }
  bool HasText(const std::string& text) const {
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return !i.rect && i.text == text; });
  }
  bool HasRect() const {
    return std::any_of(items.begin(), items.end(), [](const Item& i) { return i.rect; });
  }
  std::vector<Item> items;
};

class OverlayTest : public DisplayFixture {
 protected:
  void SetUp() override {
    DisplayFixture::SetUp();
    // Setting TZ to UTC and calling tzset makes the fake clock's time print the same text on every
    // host.
    setenv("TZ", "UTC", 1);
    tzset();
    // DsmManager is destroyed both before and after each test, so no manager state passes from one
    // test to the next.
    Singleton<DsmManager>::Destroy();
    // The monitoring bridge (the calibration box) is asked without an
    // algorithm process: its PID file says one runs.
    root.WriteFile("/tmp/AlgorithmIPC_PID", "1\n");
    Serial(kModel37Serial);
    // A detect-mode picture of a driver named Hong.
    conf().Miscellaneous.InformationDisplay = true;
    conf().Speed.Type = 0;
    conf().Speed.Signal = 0;
    board().SetOperationMode(DSM_OPERATION_DETECT);
    board().SetSpeed(80);
    face = face_info_t{};
    // The face record's words: confidence, pitch, yaw and roll, the automatic calibration's pitch
    // and yaw, DRC, and from word 9 the face box.
    face.word[1] = 80;    // confidence
    face.word[3] = -3;    // pitch
    face.word[4] = 12;    // yaw
    face.word[5] = 1;     // roll
    face.word[6] = 4;     // automatic-calibration pitch
    face.word[7] = -5;    // automatic-calibration yaw
    face.word[8] = 7;     // DRC
    // The box is given on a 1280x720 picture and drawn on 720x480. 320 x 720 / 1280 = 180, 180 x
    // 480 / 720 = 120, 640 gives 360 and 540 gives 360, which makes R(180, 120, 360, 360).
    Box(320, 180, 640, 540);
    board().SetPfid(0x4 | 0x20 | 0x200 | 0x10000);
    Psr(0x2);
    Name("Hong");
    board().PoseYaw = 2;
    board().PosePitch = -1;
    board().Reserved96 = 9;
    board().YawLimitLeft = 30;
    board().YawLimitRight = 31;
    board().PitchLimitUp = 20;
    board().PitchLimitDown = 21;
    board().WarnCommonSpeed = 10;
    board().SpeedType = 0;
    ConfigManager::Instance()->GetCalibGaze()->IYAW = 6;
    ConfigManager::Instance()->GetCalibGaze()->IPITCH = -2;
  }
  void TearDown() override {
    Singleton<DsmManager>::Destroy();
    DisplayFixture::TearDown();
  }

  // Destroying the ConfigManager makes the next Instance() read the newly written serial. Any
  // config set before this call must be set again afterwards.
  void Serial(const char* serial) {
    ConfigManager::Destroy();
    ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(serial));
  }
  void Box(int sx, int sy, int ex, int ey) {
    face.word[9] = sx;
    face.word[10] = sy;
    face.word[11] = ex;
    face.word[12] = ey;
  }
  void Psr(uint32_t flags) {
    TagPSRResult psr{};
    psr.word[0] = flags;
    board().SetPsr(psr);
  }
  void Name(const std::string& name) {
    // The name is stored zero-padded in a buffer of kNameSize bytes and cut to that size. A name
    // that fills every byte has no terminator.
    unsigned char stored[SharedData::kNameSize] = {};
    std::memcpy(stored, name.data(), std::min(name.size(), sizeof(stored)));
    board().SetCurrentFaceName(stored, static_cast<int>(sizeof(stored)));
  }
  void Absent(bool absent) { board().SetFaceAbsence(TagFaceDetectResult{0, static_cast<uint8_t>(absent)}); }

  // Draws the overlay of the current state with a display made for it.
  Recorder Draw(bool mirror = false) {
    // face is pushed before every draw, so a test's changes to it take effect. Each draw uses a
    // fresh DisplayDSM, so no state carries over between draws.
    board().SetPfidRaw(face);
    DisplayDSM display(RDisplay::SubFrameSink(), clock);
    EXPECT_EQ(display.Init(1920, 1080, 76, nullptr, 1), 1);
    Recorder recorder;
    display.DrawOverlay(recorder, mirror);
    return recorder;
  }

  FakeClock clock{1767225600};  // 2026-01-01 00:00:00
  face_info_t face{};
};

// Each expected item traced to its source. The speed is 80. DETECTION [10] is WarnCommonSpeed. The
// YAW and PITCH lines come from the limits and from IYAW and IPITCH. STD comes from PoseYaw,
// PosePitch and Reserved96. FA shows words 4, 3 and 5, AUTO CALIB words 7 and 6, and CONF word 1.
// The vector comparison also checks the drawing order.
TEST_F(OverlayTest, DetectViewDrawsEveryItemInOrder) {
  const std::vector<Item> expected = {
      T("80 km/h", 320, 465),
      R(180, 120, 360, 360),
      T("CAN", 320, 445),
      T("V:2.8.3", 510, 465),
      T("2026-01-01 00:00:00", 10, 465),
      T("Detect Mode", 10, 30),
      T("DRC : 7", 150, 30),
      T("Hong", 560, 55, kGreen),
      T("YAW   [L: 30 R: 31 I: 6]", 10, 190),
      T("PITCH [U: 20 D: 21 I: -2]", 10, 215),
      T("Distraction", 320, 50),
      T("Eye Close", 320, 70),
      T("Yawning", 320, 90),
      T("STD   [Y: 2 P: -1 M: 9]", 10, 90),
      T("Normal", 10, 60),
      T("Mobile Use", 320, 30),
      T("FA    [Y: 12 P: -3 R: 1]", 10, 115),
      T("AUTO CALIB  [Y: -5 P: 4]", 10, 140),
      T("DETECTION   [10]", 10, 250),
      T("CONF  [80]", 10, 165),
  };
  EXPECT_EQ(Draw().items, expected);
}

// For each mode: which item groups appear, with and without the information display. Mode 6 draws
// only the common items and logs "unsupported mode". A connected phone counts as the display being
// on.
TEST_F(OverlayTest, ModesWithTheOverlayOnAndOff) {
  const std::vector<Item> common = {T("80 km/h", 320, 465), R(180, 120, 360, 360), T("CAN", 320, 445),
                                    T("V:2.8.3", 510, 465), T("2026-01-01 00:00:00", 10, 465)};
  // Returns head with tail appended; head is taken by value, so the shared vectors are left as
  // they are.
  auto with = [&](std::vector<Item> head, const std::vector<Item>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Item> commonNoBox = {T("80 km/h", 320, 465), T("CAN", 320, 445), T("V:2.8.3", 510, 465),
                                         T("2026-01-01 00:00:00", 10, 465)};
  const std::vector<Item> calib = {T("Calib Mode", 10, 30), T("Normal", 10, 60)};
  const std::vector<Item> setup = {T("Cam setup", 10, 30), R(100, 10, 620, 290), R(180, 120, 360, 360)};
  const std::vector<Item> name = {T("Hong", 560, 55, kGreen)};
  struct Case {
    int mode;
    bool information;
    bool phone;
    std::vector<Item> expected;
  };
  const Case cases[] = {
      {0, true, false, with(commonNoBox, {T("None Mode", 10, 30), T("DRC : 7", 150, 30), T("Hong", 560, 55, kGreen)})},
      {0, false, false, {}},
      {1, false, false, {}},
      {2, true, false, with(common, calib)},
      {2, false, false, calib},
      {3, false, false, setup},
      {4, true, false, with(common, setup)},
      {5, true, false, with(common, name)},
      {5, false, false, name},
      {6, true, false, common},
      {6, false, false, {}},
      // A phone turns the overlay on whatever the setting says.
      {0, false, true, with(commonNoBox, {T("None Mode", 10, 30), T("DRC : 7", 150, 30), T("Hong", 560, 55, kGreen)})},
      {2, false, true, with(common, calib)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " information " + std::to_string(c.information) + " phone " +
                 std::to_string(c.phone));
    LogCapture log;
    board().SetOperationMode(static_cast<DSM_OPERATION_MODE>(c.mode));
    conf().Miscellaneous.InformationDisplay = c.information;
    board().SetSmartPhoneConnected(c.phone);
    EXPECT_EQ(Draw().items, c.expected);
    // The source-located log line and "unsupported mode" appear only for mode 6 with the overlay
    // on.
    EXPECT_EQ(log.Contains("display/display_dsm.cxx:DrawOverlay:"), c.mode == 6 && (c.information || c.phone));
    EXPECT_EQ(log.Contains("unsupported mode"), c.mode == 6 && (c.information || c.phone));
  }
  // The whole detect view needs the overlay: with it off nothing at all.
  board().SetOperationMode(DSM_OPERATION_DETECT);
  conf().Miscellaneous.InformationDisplay = false;
  board().SetSmartPhoneConnected(false);
  EXPECT_TRUE(Draw().items.empty());
}

// For the same bits, the serial's model chooses between HeadDown and Distraction_L, and between
// HeadDown_L and InstUnknown. Among the psr bits 0x2 wins over 0x4, and 0x4 over 0x8. psr 0x1
// draws none of the three texts, and the seatbelt flag alone draws Seatbelt.
TEST_F(OverlayTest, EventAndPsrBitsChooseTheStateTexts) {
  struct Case {
    uint32_t pfid;
    uint32_t psr;
    bool seatbelt;
    const char* serial;
    std::vector<Item> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {0x1 | 0x4, 0, false, kModel37Serial, {}, {"Distraction", "InstUnknown"}},
      {0x4 | 0x100000, 0, false, kModel37Serial, {T("Distraction", 320, 50)}, {"HeadDown"}},
      {0x100000 | 0x8, 0, false, kModel37Serial, {T("HeadDown", 320, 50)}, {"Distraction_L"}},
      {0x100000 | 0x8, 0, false, kModel33Serial, {T("Distraction_L", 320, 50)}, {"HeadDown"}},
      {0x200000 | 0x2, 0, false, kModel37Serial, {T("HeadDown_L", 320, 50)}, {"InstUnknown"}},
      {0x200000 | 0x2, 0, false, kModel33Serial, {T("InstUnknown", 320, 50)}, {"HeadDown_L"}},
      {0x40, 0, false, kModel37Serial, {T("Eye Close", 320, 70)}, {}},
      {0x10 | 0x40, 0, false, kModel37Serial, {}, {"Eye Close"}},
      {0x100 | 0x200, 0, false, kModel37Serial, {}, {"Yawning"}},
      {0x20000, 0, false, kModel37Serial, {T("Mask", 10, 60)}, {"Normal"}},
      {0x10000 | 0x20000, 0, false, kModel37Serial, {T("Normal", 10, 60)}, {"Mask"}},
      {0, 0x2 | 0x4 | 0x8, false, kModel37Serial, {T("Mobile Use", 320, 30)}, {"Smoking", "Seatbelt"}},
      {0, 0x4 | 0x8, false, kModel37Serial, {T("Smoking", 320, 30)}, {"Seatbelt"}},
      {0, 0x8, false, kModel37Serial, {T("Seatbelt", 320, 30)}, {}},
      {0, 0, true, kModel37Serial, {T("Seatbelt", 320, 30)}, {}},
      {0, 0x1, false, kModel37Serial, {}, {"Mobile Use", "Smoking", "Seatbelt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pfid " + std::to_string(c.pfid) + " psr " + std::to_string(c.psr) + " serial " + c.serial);
    // Serial resets the config, so InformationDisplay is set again after it.
    Serial(c.serial);
    conf().Miscellaneous.InformationDisplay = true;
    board().SetPfid(c.pfid);
    Psr(c.psr);
    board().SetDrawSeatbelt(c.seatbelt);
    const Recorder drawn = Draw();
    for (const Item& item : c.present) EXPECT_TRUE(drawn.Has(item)) << item;
    for (const std::string& text : c.absent) EXPECT_FALSE(drawn.HasText(text)) << text;
  }
}

// Unit 1 converts to mph and rounds: 100 gives 62, 10 gives 6, 20 gives 12, 30 gives 19 and 80
// gives 50. With speed type 1 the WARN block is drawn, and on model 33 it has no HEAD line.
TEST_F(OverlayTest, SpeedsInTheChosenUnit) {
  struct Case {
    int unit;
    int speedType;
    const char* serial;
    std::vector<Item> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {1, 0, kModel37Serial, {T("62 mph", 320, 465), T("DETECTION   [6]", 10, 250)}, {"WARN", "100 km/h"}},
      {0, 0, kModel37Serial, {T("100 km/h", 320, 465), T("DETECTION   [10]", 10, 250)}, {"WARN"}},
      {0, 1, kModel37Serial,
       {T("WARN", 10, 280), T("DROWSINESS  [20]", 10, 305), T("DISTRACTION [30]", 10, 330), T("YAWN        [40]", 10, 355),
        T("HEAD        [50]", 170, 430), T("MOBILE USE  [60]", 10, 380), T("SMOKING     [70]", 10, 405),
        T("SEATBLET    [80]", 10, 430)},
       {}},
      {1, 1, kModel33Serial,
       {T("DROWSINESS  [12]", 10, 305), T("DISTRACTION [19]", 10, 330), T("SEATBLET    [50]", 10, 430)},
       {"HEAD        [31]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("unit " + std::to_string(c.unit) + " type " + std::to_string(c.speedType) + " serial " + c.serial);
    Serial(c.serial);
    conf().Miscellaneous.InformationDisplay = true;
    conf().Speed.Type = static_cast<uint8_t>(c.unit);
    board().SetSpeed(100);
    board().SpeedType = c.speedType;
    board().WarnDrowSpeed = 20;
    board().WarnDistSpeed = 30;
    board().WarnYawnSpeed = 40;
    board().WarnHeaddownSpeed = 50;
    board().WarnPhoneSpeed = 60;
    board().WarnSmokeSpeed = 70;
    board().WarnSeatbeltSpeed = 80;
    const Recorder drawn = Draw();
    for (const Item& item : c.present) EXPECT_TRUE(drawn.Has(item)) << item;
    for (const std::string& text : c.absent) EXPECT_FALSE(drawn.HasText(text)) << text;
  }
}

// Signal 0 shows CAN in white. With signal 1, GPS is red for error 0x8, green for 0x1, and yellow
// for no error with recording off.
TEST_F(OverlayTest, SignalSourceColours) {
  struct Case {
    int signal;
    int error;
    bool record;
    Item expected;
  };
  for (const Case& c : {Case{0, 0x8, true, T("CAN", 320, 445)}, Case{1, 0x8, true, T("GPS", 320, 445, kRed)},
                        Case{1, 0x1, true, T("GPS", 320, 445, kGreen)}, Case{1, 0, false, T("GPS", 320, 445, kYellow)}}) {
    SCOPED_TRACE(::testing::PrintToString(c.expected));
    conf().Speed.Signal = static_cast<uint8_t>(c.signal);
    board().SetErrorCode(c.error);
    board().SetRecord(c.record);
    EXPECT_TRUE(Draw().Has(c.expected));
  }
  board().SetCameraCovered(true);
  // Camera Covered is drawn where Mobile Use would go, at (320, 30).
  EXPECT_TRUE(Draw().Has(T("Camera Covered", 320, 30)));
}

// Scaling truncates: (1279, 719) gives (719, 479). Confidence 49 draws the box in blue, and 50 in
// white. Mirroring takes x0 and x1 to 720 - x, so 180 becomes 540 and 360 stays 360. Reversed,
// negative or edge-reaching boxes draw no frame and log the raw corners.
TEST_F(OverlayTest, FaceBoxIsScaledCheckedAndMirrored) {
  struct Case {
    int sx, sy, ex, ey;
    int confidence;
    bool mirror;
    bool drawn;
    Item box;
  };
  const Case cases[] = {
      {320, 180, 640, 540, 80, false, true, R(180, 120, 360, 360)},
      {320, 180, 640, 540, 49, false, true, R(180, 120, 360, 360, kBlue)},
      {320, 180, 640, 540, 50, true, true, R(540, 120, 360, 360)},
      {0, 0, 1279, 719, 80, false, true, R(0, 0, 719, 479)},
      {640, 180, 320, 540, 80, false, false, {}},   // sx > ex
      {320, 540, 640, 180, 80, false, false, {}},   // sy > ey
      {-1, 180, 640, 540, 80, false, false, {}},    // negative
      {320, 180, 1280, 540, 80, false, false, {}},  // 720 after scaling
      {320, 180, 640, 720, 80, false, false, {}},   // 480 after scaling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sx) + "," + std::to_string(c.sy) + "-" + std::to_string(c.ex) + "," +
                 std::to_string(c.ey) + (c.mirror ? " mirrored" : ""));
    LogCapture log;
    Box(c.sx, c.sy, c.ex, c.ey);
    face.word[1] = c.confidence;
    const Recorder drawn = Draw(c.mirror);
    if (c.drawn) {
      EXPECT_TRUE(drawn.Has(c.box)) << c.box;
    } else {
      EXPECT_FALSE(drawn.HasRect());
      EXPECT_TRUE(log.Contains("sx : " + std::to_string(c.sx) + " sy : " + std::to_string(c.sy) +
                               " ex: " + std::to_string(c.ex) + " ey: " + std::to_string(c.ey)));
    }
  }
}

TEST_F(OverlayTest, DriverNameAndItsStates) {
  struct Case {
    std::string name;
    bool absent;
    std::vector<Item> expected;  // the items after "DRC : 7"
  };
  const std::string korean = "\xC8\xAB\xB1\xE6\xB5\xBF";  // three syllables in EUC-KR
  const Case cases[] = {
      {"Hong", false, {T("Hong", 560, 55, kGreen)}},
      {korean, false, {T(korean, 560, 55, kGreen)}},
      {"Hong", true, {T("Driver Absence", 495, 30, kRed)}},
      {"Not listed 3", false, {T("Not Listed", 495, 30, kRed)}},
      {"Checking...", false, {T("Checking", 495, 30, kBlue)}},
      {"Driver Absence", false, {}},
      // All 20 bytes used: no terminator in the board; drawn as 20 letters.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, {T("ABCDEFGHIJKLMNOPQRST", 560, 55, kGreen)}},
  };
  board().SetOperationMode(DSM_OPERATION_NONE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.absent ? " absent" : ""));
    Name(c.name);
    Absent(c.absent);
    const std::vector<Item> items = Draw().items;
    // Only the items after "DRC : 7" are compared; in mode None the name or driver state is drawn
    // there.
    const auto drc = std::find(items.begin(), items.end(), T("DRC : 7", 150, 30));
    ASSERT_NE(drc, items.end());
    EXPECT_EQ(std::vector<Item>(drc + 1, items.end()), c.expected);
  }
}

TEST_F(OverlayTest, CalibrationViewNamesTheFaceKind) {
  board().SetOperationMode(DSM_OPERATION_CALIBRATION);
  conf().Miscellaneous.InformationDisplay = false;
  struct Case {
    int flags;
    int kind;
    const char* text;
  };
  // Flags 1 gives "None" whatever the kind. Otherwise kinds 1, 2 and 3 give Sunglasses, Mask and
  // Normal.
  for (const Case& c : {Case{1, 1, "None"}, Case{0, 1, "Sunglasses"}, Case{0, 2, "Mask"}, Case{0, 3, "Normal"}}) {
    face.word[0] = c.flags;
    face.word[2] = c.kind;
    EXPECT_EQ(Draw().items, (std::vector<Item>{T("Calib Mode", 10, 30), T(c.text, 10, 60)}));
  }
}

// Drawn into a real picture with the board's font: texts and frames land
// inside the 720x480 image in their colours.
TEST_F(OverlayTest, DrawsIntoThePicture) {
  gx_set_font(root.Path("/kora7/res/font/osd.bdf").c_str());
  board().SetPfidRaw(face);
  DisplayDSM display(RDisplay::SubFrameSink(), clock);
  ASSERT_EQ(display.Init(1920, 1080, 76, nullptr, 1), 1);
  // An NV12 picture: the luma plane is the first 720 x 480 bytes, so pixel (x, y) is at y x 720 +
  // x.
  std::vector<uint8_t> picture(720 * 480 * 3 / 2, 0);
  display.DrawDisplay(picture.data(), false);
  // The face box's top edge in white (Y 235) at rows 120..122.
  EXPECT_EQ(picture[120 * 720 + 200], 235);
  EXPECT_EQ(picture[122 * 720 + 200], 235);
  // The driver's name in green (Y 144) somewhere left of x 600 above row 55.
  int green = 0;
  // The number of pixels with luma 144 in rows 40..57 and columns 560..599. More than 10 shows the
  // name was drawn there.
  for (int y = 40; y <= 57; ++y) {
    for (int x = 560; x < 600; ++x) green += picture[static_cast<size_t>(y) * 720 + x] == 144;
  }
  EXPECT_GT(green, 10);
  gx_set_font(nullptr);
}

}  // namespace
