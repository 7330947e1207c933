/*
 * Draws the driver-monitoring overlay onto each frame. DrawOverlay copies the board's event word,
 * face record and PSR flags into members, then builds a Pass bundling the canvas, the board, the
 * calibration config, the operation mode and the unit choice. It then draws the common lines and
 * the view for the current mode. Those three records come from one copy per frame, while other
 * board values are read as each line is drawn. Nothing is drawn while the shared manager or its
 * memory is absent.
 */
#include "main/kora/display/display_dsm.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/display/image_canvas.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/algorithm/kora_api.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/version.h"

namespace {

constexpr char kSourceName[] = "display/display_dsm.cxx";
// Kilometres to miles: 100 km/h shows as lround(62.1371) = 62 mph.
constexpr double kMilesPerKm = 0.621371;
// Serial model on which the head-down texts and the head-down warning speed are shown.
constexpr int kHeaddownModel = 37;

// Bits of the event word as the overlay reads them.
namespace Pfid {
constexpr uint32_t kNoHead = 0x1;           // no head text
constexpr uint32_t kInstUnknown = 0x2;
constexpr uint32_t kDistraction = 0x4;
constexpr uint32_t kDistractionLong = 0x8;
constexpr uint32_t kNoEye = 0x10;           // no eye text
// Either of the two bits counts as eyes closed.
constexpr uint32_t kEyeClose = 0x20 | 0x40;
constexpr uint32_t kNoMouth = 0x100;        // no mouth text
constexpr uint32_t kYawning = 0x200;
constexpr uint32_t kNormal = 0x10000;
constexpr uint32_t kMask = 0x20000;
constexpr uint32_t kHeadDown = 0x100000;
constexpr uint32_t kHeadDownLong = 0x200000;
}  // namespace Pfid

// Bits of the PSR flag word.
namespace Psr {
constexpr uint32_t kMobileUse = 0x2;
constexpr uint32_t kSmoking = 0x4;
constexpr uint32_t kSeatbelt = 0x8;
}  // namespace Psr

// Words of the face record.
namespace Face {
constexpr int kFlags = 0;
constexpr int kConfidence = 1;
constexpr int kClass = 2;
constexpr int kPitch = 3;
constexpr int kYaw = 4;
constexpr int kRoll = 5;
constexpr int kAutoPitch = 6;
constexpr int kAutoYaw = 7;
constexpr int kDrc = 8;
constexpr int kStartX = 9;
constexpr int kStartY = 10;
constexpr int kEndX = 11;
constexpr int kEndY = 12;
}  // namespace Face

}  // namespace

// The serial model is read once here, so the head-down choices are fixed for this display's
// lifetime.
DisplayDSM::DisplayDSM(SubFrameSink sink, const Clock& clock)
    : RDisplay(std::move(sink), clock), mSerialModel(ConfigManager::Instance()->SerialModel()) {}

DisplayDSM::~DisplayDSM() { StopUntilExit(); }

// Wraps the frame in a canvas of kWidth by kHeight pixels with the display's colours.
void DisplayDSM::DrawDisplay(uint8_t* image, bool mirror) {
  ImageCanvas canvas(image, kWidth, kHeight, colours());
  DrawOverlay(canvas, mirror);
}

// Formats into 128 bytes; vsnprintf cuts longer output, so a drawn line holds at most 127
// characters.
void DisplayDSM::Textf(const Pass& pass, int x, int y, OverlayColour colour, const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  pass.canvas.Text(x, y, text, colour);
}

int DisplayDSM::Speed(const Pass& pass, int kmh) const {
  // Converts only when the calibration config's speed type is non-zero (pass.miles).
  return pass.miles ? static_cast<int>(std::lround(kmh * kMilesPerKm)) : kmh;
}

void DisplayDSM::DrawOverlay(OverlayCanvas& canvas, bool mirror) {
  SharedManager* manager = Singleton<SharedManager>::Peek();
  const SharedData* board = manager != nullptr ? manager->GetMemory() : nullptr;
  if (board == nullptr) return;
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();

  // Stored in members so the helpers and DrawFaceBox all work from this frame's values.
  mPfid = board->GetPfid();
  board->GetPfidRaw(mFace);
  mMirror = mirror;
  board->GetPsr(mPsr);

  // The informational views need a connected phone or the information-display setting.
  // Calibration, camera setup, face capture and face compare draw regardless.
  const bool overlayOn = board->GetSmartPhoneConnected() || conf.Miscellaneous.InformationDisplay;
  const Pass pass{canvas, *board, conf, static_cast<int>(board->GetOperationMode()), conf.Speed.Type != 0};
  mSpeed = Speed(pass, static_cast<int>(board->GetSpeed()));

  if (overlayOn) DrawCommon(pass);
  switch (pass.mode) {
    case DSM_OPERATION_NONE:
      if (overlayOn) DrawNoneView(pass);
      break;
    case DSM_OPERATION_DETECT:
      if (overlayOn) DrawDetectView(pass);
      break;
    case DSM_OPERATION_CALIBRATION:
      DrawCalibView(pass);
      break;
    case DSM_OPERATION_CAMERA_SETUP:
    case DSM_OPERATION_FACEID_CAPTURE:
      DrawCameraSetupView(pass);
      break;
    case DSM_OPERATION_FACE_COMPARE:
      DrawDriverName(pass);
      break;
    default:
      if (overlayOn) {
        // An unknown mode is reported on the debug console only while the overlay is on.
        DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                           "%s:%s:%d: error: unsupported mode%s\n", kSourceName, __func__, __LINE__, "");
      }
      break;
  }
}

void DisplayDSM::DrawCommon(const Pass& pass) {
  // The bottom line at y 465 holds the date and time at x 10, the speed at 320 and the version at
  // 510. The GPS or CAN label sits above the speed.
  Textf(pass, 320, 465, kWhite, pass.miles ? "%d mph" : "%d km/h", mSpeed);
  if (pass.mode != DSM_OPERATION_NONE) DrawFaceBox(pass);
  // With a non-zero speed-signal setting, the label reads GPS: red when error-code bit 0x8 is set,
  // otherwise green while recording, otherwise yellow. Any other setting shows a white CAN label.
  if (pass.conf.Speed.Signal != 0) {
    OverlayColour colour = kYellow;
    if (pass.board.GetErrorCode() & 0x8) {
      colour = kRed;
    } else if (pass.board.GetRecord()) {
      colour = kGreen;
    }
    pass.canvas.Text(320, 445, "GPS", colour);
  } else {
    pass.canvas.Text(320, 445, "CAN", kWhite);
  }
  Textf(pass, 510, 465, kWhite, "V:%s", KORA_VERSION);
  // Wall time comes from the injected clock. If localtime_r fails, the timestamp is left out.
  const time_t now = std::chrono::system_clock::to_time_t(clock().WallNow());
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) {
    Textf(pass, 10, 465, kWhite, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  }
  if (pass.board.GetCameraCovered()) pass.canvas.Text(320, 30, "Camera Covered", kWhite);
}

void DisplayDSM::DrawFaceBox(const Pass& pass) {
  const int sx = mFace.word[Face::kStartX];
  const int sy = mFace.word[Face::kStartY];
  const int ex = mFace.word[Face::kEndX];
  const int ey = mFace.word[Face::kEndY];
  const float xs = xScale();
  const float ys = yScale();
  // The face box is in source coordinates and scaled by xScale and yScale. It is drawn only when
  // the corners are ordered and non-negative and both scaled x values stay below kWidth and both y
  // values below kHeight. Otherwise the corners are logged and nothing is drawn. Example: with xs
  // 0.5, x from 100 to 300 becomes 50 to 150.
  const bool inside = sx <= ex && sy <= ey && sx >= 0 && sy >= 0 && ex >= 0 && ey >= 0 &&
                      sx * xs < kWidth && ex * xs < kWidth && sy * ys < kHeight && ey * ys < kHeight;
  if (!inside) {
    DeviceDebug::Print(DeviceDebug::White, "sx : %d sy : %d ex: %d ey: %d\n%s\n", sx, sy, ex, ey, "");
    return;
  }
  int x0 = static_cast<int>(sx * xs);
  int x1 = static_cast<int>(ex * xs);
  const int y0 = static_cast<int>(sy * ys);
  const int y1 = static_cast<int>(ey * ys);
  // Mirroring flips x about the right edge, so x0 ends up to the right of x1 and Rect receives the
  // corners in that order.
  if (mMirror) {
    x0 = kWidth - x0;
    x1 = kWidth - x1;
  }
  // A confidence below 50 draws the box blue, otherwise white.
  pass.canvas.Rect(x0, y0, x1, y1, mFace.word[Face::kConfidence] < 50 ? kBlue : kWhite);
}

void DisplayDSM::DrawNoneView(const Pass& pass) {
  pass.canvas.Text(10, 30, "None Mode", kWhite);
  DrawDriverName(pass);
}

void DisplayDSM::DrawCalibView(const Pass& pass) {
  pass.canvas.Text(10, 30, "Calib Mode", kWhite);
  const char* kind = "Normal";
  // Flag bit 0x1 takes precedence and shows None whatever the class. Class 1 shows Sunglasses,
  // class 2 shows Mask, and any other class shows Normal.
  if (mFace.word[Face::kFlags] & 0x1) {
    kind = "None";
  } else if (mFace.word[Face::kClass] == 1) {
    kind = "Sunglasses";
  } else if (mFace.word[Face::kClass] == 2) {
    kind = "Mask";
  }
  pass.canvas.Text(10, 60, kind, kWhite);
}

void DisplayDSM::DrawCameraSetupView(const Pass& pass) {
  pass.canvas.Text(10, 30, "Cam setup", kWhite);
  DrawCalibrationBox(pass);
  DrawFaceBox(pass);
}

void DisplayDSM::DrawCalibrationBox(const Pass& pass) {
  _param_rect rect{};
  // Fetched with unit scale factors and drawn as returned, unlike the face box, which is scaled.
  Singleton<DsmManager>::Instance()->GetCalibOutRect(&rect, 1.0f, 1.0f);
  pass.canvas.Rect(rect.x, rect.y, rect.x + rect.width, rect.y + rect.height, kWhite);
}

void DisplayDSM::DrawDetectView(const Pass& pass) {
  const SharedData& board = pass.board;
  pass.canvas.Text(10, 30, board.GetTestMode() ? "Test Mode" : "Detect Mode", kWhite);
  DrawDriverName(pass);
  DrawSafeRange(pass);
  DrawHeadState(pass);
  // The no-eye and no-mouth bits suppress the eye-close and yawning texts even when those bits are
  // set.
  if (!(mPfid & Pfid::kNoEye) && (mPfid & Pfid::kEyeClose)) pass.canvas.Text(320, 70, "Eye Close", kWhite);
  if (!(mPfid & Pfid::kNoMouth) && (mPfid & Pfid::kYawning)) pass.canvas.Text(320, 90, "Yawning", kWhite);
  Textf(pass, 10, 90, kWhite, "STD   [Y: %d P: %d M: %d]", board.PoseYaw.load(), board.PosePitch.load(),
        board.Reserved96.load());
  // Normal wins over Mask when both bits are set.
  if (mPfid & Pfid::kNormal) {
    pass.canvas.Text(10, 60, "Normal", kWhite);
  } else if (mPfid & Pfid::kMask) {
    pass.canvas.Text(10, 60, "Mask", kWhite);
  }
  // Only the first word of the PSR record is read. One text is shown at (320, 30), with mobile use
  // before smoking before seat belt. The seat-belt text also appears when the board asks for it.
  // DrawCommon draws Camera Covered at the same place.
  const uint32_t psr = mPsr.word[0];
  if (psr & Psr::kMobileUse) {
    pass.canvas.Text(320, 30, "Mobile Use", kWhite);
  } else if (psr & Psr::kSmoking) {
    pass.canvas.Text(320, 30, "Smoking", kWhite);
  } else if ((psr & Psr::kSeatbelt) || board.GetDrawSeatbelt()) {
    pass.canvas.Text(320, 30, "Seatbelt", kWhite);
  }
  Textf(pass, 10, 115, kWhite, "FA    [Y: %d P: %d R: %d]", mFace.word[Face::kYaw], mFace.word[Face::kPitch],
        mFace.word[Face::kRoll]);
  Textf(pass, 10, 140, kWhite, "AUTO CALIB  [Y: %d P: %d]", mFace.word[Face::kAutoYaw], mFace.word[Face::kAutoPitch]);
  DrawSpeedSettings(pass);
  Textf(pass, 10, 165, kWhite, "CONF  [%d]", mFace.word[Face::kConfidence]);
}

void DisplayDSM::DrawSafeRange(const Pass& pass) {
  const SharedData& board = pass.board;
  // The gaze record is packed: its fields are read by value.
  const calib_gaze* gaze = ConfigManager::Instance()->GetCalibGaze();
  const int32_t initialYaw = gaze->IYAW;
  const int32_t initialPitch = gaze->IPITCH;
  Textf(pass, 10, 190, kWhite, "YAW   [L: %d R: %d I: %d]", board.YawLimitLeft.load(), board.YawLimitRight.load(),
        initialYaw);
  Textf(pass, 10, 215, kWhite, "PITCH [U: %d D: %d I: %d]", board.PitchLimitUp.load(), board.PitchLimitDown.load(),
        initialPitch);
}

void DisplayDSM::DrawHeadState(const Pass& pass) {
  // The first matching bit decides, in this order: no-head hides the line, then Distraction,
  // HeadDown, Distraction_L, HeadDown_L and InstUnknown. The head-down bits count only on the
  // head-down model; on other models the tests fall through. Example: HeadDown together with
  // InstUnknown shows InstUnknown on other models.
  const bool headdownModel = mSerialModel == kHeaddownModel;
  const char* text = nullptr;
  if (mPfid & Pfid::kNoHead) {
    text = nullptr;
  } else if (mPfid & Pfid::kDistraction) {
    text = "Distraction";
  } else if ((mPfid & Pfid::kHeadDown) && headdownModel) {
    text = "HeadDown";
  } else if (mPfid & Pfid::kDistractionLong) {
    text = "Distraction_L";
  } else if ((mPfid & Pfid::kHeadDownLong) && headdownModel) {
    text = "HeadDown_L";
  } else if (mPfid & Pfid::kInstUnknown) {
    text = "InstUnknown";
  }
  if (text != nullptr) pass.canvas.Text(320, 50, text, kWhite);
}

void DisplayDSM::DrawSpeedSettings(const Pass& pass) {
  const SharedData& board = pass.board;
  Textf(pass, 10, 250, kWhite, "DETECTION   [%d]", Speed(pass, board.GetWarnCommonSpeed()));
  // The detection speed is always shown. The per-warning speeds appear only when the board's speed
  // type is 1.
  if (board.GetSpeedType() != 1) return;
  pass.canvas.Text(10, 280, "WARN", kWhite);
  Textf(pass, 10, 305, kWhite, "DROWSINESS  [%d]", Speed(pass, board.GetWarnDrowSpeed()));
  Textf(pass, 10, 330, kWhite, "DISTRACTION [%d]", Speed(pass, board.GetWarnDistSpeed()));
  Textf(pass, 10, 355, kWhite, "YAWN        [%d]", Speed(pass, board.GetWarnYawnSpeed()));
  // Beside the seat-belt line, which holds (10, 430).
  if (mSerialModel == kHeaddownModel) {
    Textf(pass, 170, 430, kWhite, "HEAD        [%d]", Speed(pass, board.GetWarnHeaddownSpeed()));
  }
  Textf(pass, 10, 380, kWhite, "MOBILE USE  [%d]", Speed(pass, board.GetWarnPhoneSpeed()));
  Textf(pass, 10, 405, kWhite, "SMOKING     [%d]", Speed(pass, board.GetWarnSmokeSpeed()));
  Textf(pass, 10, 430, kWhite, "SEATBLET    [%d]", Speed(pass, board.GetWarnSeatbeltSpeed()));
}

void DisplayDSM::DrawDriverName(const Pass& pass) {
  // The stored name has no terminator when it fills its 20 bytes.
  unsigned char stored[SharedData::kNameSize];
  int length = 0;
  // The copy below is bounded by the field size, not by the length the board reports.
  pass.board.GetCurrentFaceName(stored, length);
  char name[SharedData::kNameSize + 1];
  CopyField(name, sizeof(name), reinterpret_cast<const char*>(stored), sizeof(stored));
  TagFaceDetectResult detect{};
  pass.board.GetFaceAbsence(detect);

  // The DRC value appears only in None and Detect modes, although the other callers reach this
  // function too.
  if (pass.mode == DSM_OPERATION_NONE || pass.mode == DSM_OPERATION_DETECT) {
    Textf(pass, 150, 30, kWhite, "DRC : %d", mFace.word[Face::kDrc]);
  }
  // These are prefix tests, so a stored name that begins with one of these words is shown as that
  // status rather than as a driver name.
  auto begins = [&name](const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; };
  // Absence from the detection result comes first. Otherwise the function shows Not Listed,
  // Checking, or, unless the name begins with Driver Absence, the name itself in green one line
  // lower at x 560.
  if (detect.absence) {
    pass.canvas.Text(495, 30, "Driver Absence", kRed);
  } else if (begins("Not listed")) {
    pass.canvas.Text(495, 30, "Not Listed", kRed);
  } else if (begins("Checking")) {
    pass.canvas.Text(495, 30, "Checking", kBlue);
  } else if (!begins("Driver Absence")) {
    pass.canvas.Text(560, 55, name, kGreen);
  }
}
