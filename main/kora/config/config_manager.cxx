/*
 * Holds the live settings record, the gaze record and the serial number, loads all three from
 * flash in Init and writes them back as text. Init must run before the speed and limit getters
 * mean anything: ReadFlash reads the serial first, because IsVSS depends on the decoded serial
 * bytes and both parsing and working-speed derivation use IsVSS. Accessors take a timed lock
 * through TryLock and go on even when it times out. Saves of the settings and the serial build
 * their bytes under the lock and hand them to a ticketed writer, so the flash write runs outside
 * the lock.
 */
#include "main/kora/config/config_manager.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "main/kora/config/config_dump.h"
#include "main/kora/config/config_json.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/config/flash_busy_guard.h"
#include "main/kora/config/geotab_config.h"
#include "main/kora/config/vehicle_profile.h"

namespace {

// Prefix of every CONFIG_ERROR line, together with the line number of the call.
constexpr char kSourceName[] = "config_manager.cxx";

// Error lines of this unit go to the console.
#define CONFIG_ERROR(format, ...)                                               \
  do {                                                                          \
    std::printf("[ERR][%s:%d] " format "\n", kSourceName, __LINE__, ##__VA_ARGS__); \
    std::fflush(stdout);                                                        \
  } while (0)

// Model numbers of serial byte 0 = 0x21 .. 0x28; any other byte is model 32.
constexpr unsigned char kFirstModelCode = 0x21;
// Indexed by serial byte 0 minus 0x21: byte 0x21 gives model 33, 0x25 gives 37 and 0x28 gives 40.
constexpr int kModels[] = {33, 32, 35, 36, 37, 33, 39, 40};
constexpr int kUnknownModel = 32;
constexpr int kHeaddownModel = 37;

// Applied only when Speed.Type is 1; for example scaled code 3 gives 20 * 1.6093445 = 32.19,
// rounded to 32.
constexpr float kMilesPerHourFactor = 1.6093445f;
// Speeds of the working-speed codes 0 to 7; code 8 is the fill-out, codes
// above count as code 5.
constexpr int kKmhSpeeds[] = {0, 15, 20, 25, 30, 40, 50, 60};
// Used for any Speed.Type other than 0, but multiplied by the factor only for type 1, so type 2
// takes these values as they stand.
constexpr int kScaleSpeeds[] = {0, 10, 15, 20, 25, 30, 35, 40};
constexpr int kFillOutCode = 8;
// A negative code, or one of 9 and above, reads row 5: 40 for km/h or 30 on the scaled table.
constexpr int kFallbackCode = 5;

// Indexed by the language setting; GetLangSoundPath returns "en/" for any index outside these ten.
const char* const kLanguageFolders[] = {"en/", "ko/", "zh/", "es/", "ja/", "pt/", "ru/", "he/", "fr/", "th/"};

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character that is not a hexadecimal digit counts as 0.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

// Clears all kSerialBytes first, then turns each pair of characters into one byte, reading at most
// kSerialLength characters, so "2105" gives bytes 0x21, 0x05 and the rest stay 0.
void DecodeSerial(const std::string& text, unsigned char* out) {
  std::memset(out, 0, ConfigManager::kSerialBytes);
  const size_t length = std::min(text.size(), ConfigManager::kSerialLength);
  for (size_t i = 0; i < length; i += 2) {
    unsigned value = HexValue(text[i]);
    // An odd final character becomes a byte on its own: "2A3" gives 0x2A, 0x03.
    if (i + 1 < length) value = value * 16 + HexValue(text[i + 1]);
    out[i / 2] = static_cast<unsigned char>(value);
  }
}

}  // namespace

// Until a serial is decoded the serial bytes are zero, so the model reads as 32 and IsVSS is
// false. The sound level stays 4 until Init copies it from the record.
ConfigManager::ConfigManager(std::chrono::milliseconds lockWait)
    : mLockWait(lockWait),
      mDetectSpeedType(DSM::SINGLE_WORKING_SPEED),
      mWarnSpeed{},
      mYawLeft(0),
      mYawRight(0),
      mPitchUp(0),
      mPitchDown(0),
      mRollMin(0),
      mRollMax(0),
      mSoundLevel(4),
      mMutex("ConfManager"),
      mSerialUnknown(false) {
  std::memset(mSerialBytes, 0, sizeof(mSerialBytes));
}

ConfigManager::~ConfigManager() = default;

std::unique_lock<ConfigManager::Mutex> ConfigManager::TryLock() {
  // Deferred so that try_lock_for can bound the wait by mLockWait.
  std::unique_lock<Mutex> lock(mMutex, std::defer_lock);
  // After a time-out the caller goes on without the lock.
  (void)lock.try_lock_for(mLockWait);
  // The returned lock may not own the mutex; it unlocks on destruction only when it does.
  return lock;
}

// --- Serial number ---------------------------------------------------------

bool ConfigManager::IsValidSerial(const std::string& serial) {
  // An empty string passes, since there is no character to reject.
  for (char c : serial) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

std::string ConfigManager::GetSerial() {
  auto lock = TryLock();
  // A stored serial that fails the check reads as an empty string.
  return IsValidSerial(mSerial) ? mSerial : std::string();
}

bool ConfigManager::IsSerialUnknown() {
  auto lock = TryLock();
  // True only after the serial area could not be read and no serial has been stored since.
  return mSerialUnknown && mSerial.empty();
}

// Reads mSerialBytes without the lock and writes at most kSerialFormatSize bytes into `out`. Bytes
// 1, 2, 7 and 8 print as two-digit decimals, 3, 5 and 6 as characters, 4 as a decimal. Byte 0 of 5
// prints "05", 0x21 prints "21".
char* ConfigManager::GetSerialFormatString(unsigned char* out) {
  if (out == nullptr) return nullptr;
  const unsigned char* b = mSerialBytes;
  char* text = reinterpret_cast<char*>(out);
  // Model code: "0" and the digit up to 9, else upper-case hexadecimal.
  const char* format = b[0] <= 9 ? "0%X%02d%02d%c%d%c%c%02d%02d" : "%X%02d%02d%c%d%c%c%02d%02d";
  std::snprintf(text, kSerialFormatSize, format, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8]);
  return text;
}

void ConfigManager::GetSerialBytes(unsigned char* out) {
  if (out != nullptr) DecodeSerial(mSerial, out);
}

void ConfigManager::ParseSerial() { DecodeSerial(mSerial, mSerialBytes); }

bool ConfigManager::HasKnownModel() const {
  // Known codes are 0x21 to 0x28, one per entry of kModels.
  return mSerialBytes[0] >= kFirstModelCode && mSerialBytes[0] < kFirstModelCode + sizeof(kModels) / sizeof(kModels[0]);
}

int ConfigManager::SerialModel() { return HasKnownModel() ? kModels[mSerialBytes[0] - kFirstModelCode] : kUnknownModel; }

bool ConfigManager::IsVSS() {
  const int model = SerialModel();
  // Needs serial bytes 5 and 6 to be 'R' and 'U' and a model of 33 or 40; before the serial is
  // decoded this is always false.
  return mSerialBytes[5] == 'R' && mSerialBytes[6] == 'U' && (model == 33 || model == 40);
}

bool ConfigManager::WriteSerial(const std::string& serial) {
  std::string record;
  uint64_t ticket = 0;
  {
    auto lock = TryLock();
    // The length bound is checked as well, because DecodeSerial would read only the first
    // kSerialLength characters.
    if (!IsValidSerial(serial) || serial.size() > kSerialLength) {
      CONFIG_ERROR("SerialNumber Err");
      return false;
    }
    // Storing the current serial again costs no flash write.
    if (serial == mSerial) return true;
    mSerial = serial;
    ParseSerial();
    record = serial;
    // The written size counts this terminator.
    record.push_back('\0');
    // Taken under the same lock as the mSerial update, so ticket order follows the order of the
    // in-memory changes.
    ticket = mSerialWrites.Ticket();
  }
  // Written outside the lock: readers go on meanwhile.
  return mSerialWrites.Write(ticket, [&] {
    FlashBusyGuard busy;
    return mMtd.MTDWriteSerial(reinterpret_cast<unsigned char*>(&record[0]), static_cast<int>(record.size()));
  });
}

// Each byte becomes two lower-case hex digits, so {0x21, 0x05} gives "2105". WriteSerial then
// applies its length check to that text, and len 0 stores an empty serial.
bool ConfigManager::SetSerialBytes(unsigned char* bytes, int len) {
  if (len < 0 || (bytes == nullptr && len > 0)) return false;
  std::string text;
  for (int i = 0; i < len; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
    text += pair;
  }
  return WriteSerial(text);
}

// Erases only the flash area; mSerial and the decoded bytes in memory keep their values.
bool ConfigManager::ResetSerial() {
  CONFIG_ERROR("Erase Serial");
  FlashBusyGuard busy;
  return mMtd.MTDEraseSerial();
}

std::string ConfigManager::GetLangSoundPath() {
  // Reads the language from the record without the lock.
  return GetLangSoundPath(static_cast<MISCELLANEOUS::LANGUAGE>(mConf.Miscellaneous.language));
}

std::string ConfigManager::GetLangSoundPath(MISCELLANEOUS::LANGUAGE language) {
  const int index = static_cast<int>(language);
  if (index < 0 || index >= static_cast<int>(sizeof(kLanguageFolders) / sizeof(kLanguageFolders[0]))) return "en/";
  return kLanguageFolders[index];
}

// --- Settings access -------------------------------------------------------

int ConfigManager::GetCalibMagic() {
  auto lock = TryLock();
  return mConf.MAGIC;
}

// Returns a copy of the whole CAN block taken under the lock.
_CAN_DATA ConfigManager::GetCANData() {
  auto lock = TryLock();
  return mConf.CAN;
}

// Each getter takes the lock and returns one field of the CAN block by value.
#define CAN_GETTER(type, name, field) \
  type ConfigManager::name() {        \
    auto lock = TryLock();            \
    return mConf.CAN.field;           \
  }

CAN_GETTER(int, GetCANDataBaudRate, Baudrate)
CAN_GETTER(uint8_t, GetCANDataSpeedType, Speed.Type)
CAN_GETTER(int, GetCANDataSpeedMId, Speed.Mid)
CAN_GETTER(uint8_t, GetCANDataSpeedMPos, Speed.Mpos)
CAN_GETTER(int, GetCANDataSpeedLId, Speed.Lid)
CAN_GETTER(uint8_t, GetCANDataSpeedLPos, Speed.Lpos)
CAN_GETTER(int, GetCANDataSpeedFactor, Speed.Factor)
CAN_GETTER(int, GetCANDataSpeedBase, Speed.Base)
CAN_GETTER(uint8_t, GetCANDataLeftType, Left.Type)
CAN_GETTER(int, GetCANDataLeftId, Left.Id)
CAN_GETTER(uint8_t, GetCANDataLeftPos, Left.Pos)
CAN_GETTER(uint8_t, GetCANDataLeftPosBit, Left.PosBit)
CAN_GETTER(uint8_t, GetCANDataLeftActive, Left.Active)
CAN_GETTER(int, GetCANDataLeftDelay, Left.Delay)
CAN_GETTER(uint8_t, GetCANDataRightType, Right.Type)
CAN_GETTER(int, GetCANDataRightId, Right.Id)
CAN_GETTER(uint8_t, GetCANDataRightPos, Right.Pos)
CAN_GETTER(uint8_t, GetCANDataRightPosBit, Right.PosBit)
CAN_GETTER(uint8_t, GetCANDataRightActive, Right.Active)
CAN_GETTER(int, GetCANDataRightDelay, Right.Delay)
CAN_GETTER(uint8_t, GetCANDataBrakeType, Brake.Type)
CAN_GETTER(int, GetCANDataBrakeId, Brake.Id)
CAN_GETTER(uint8_t, GetCANDataBrakePos, Brake.Pos)
CAN_GETTER(uint8_t, GetCANDataBrakePosBit, Brake.PosBit)
CAN_GETTER(uint8_t, GetCANDataBrakeActive, Brake.Active)
CAN_GETTER(int, GetCANDataBrakeDelay, Brake.Delay)
CAN_GETTER(uint8_t, GetCANDataRpmType, RPM.Type)
CAN_GETTER(int, GetCANDataRpmMId, RPM.Mid)
CAN_GETTER(uint8_t, GetCANDataRpmMPos, RPM.Mpos)
CAN_GETTER(int, GetCANDataRpmLId, RPM.Lid)
CAN_GETTER(uint8_t, GetCANDataRpmLPos, RPM.Lpos)
CAN_GETTER(int, GetCANDataRpmFactor, RPM.Factor)
CAN_GETTER(int, GetCANDataRpmBase, RPM.Base)
CAN_GETTER(uint8_t, GetCANDataSeatbeltType, SeatBelt.Type)
CAN_GETTER(int, GetCANDataSeatbeltId, SeatBelt.Id)
CAN_GETTER(uint8_t, GetCANDataSeatbeltPos, SeatBelt.Pos)
CAN_GETTER(uint8_t, GetCANDataSeatbeltPosBit, SeatBelt.PosBit)
CAN_GETTER(uint8_t, GetCANDataSeatbeltActive, SeatBelt.Active)
CAN_GETTER(int, GetCANDataSeatbeltDelay, SeatBelt.Delay)
CAN_GETTER(bool, GetCANTxEn, can_tx_en)
CAN_GETTER(int, GetCANTxID1, can_tx_id1)
CAN_GETTER(int, GetCANTxID2, can_tx_id2)

#undef CAN_GETTER

// --- Working speeds, limits, sound level -------------------------------------

DSM::WORKING_SPEED_TYPE ConfigManager::GetDetectSpeedType() {
  auto lock = TryLock();
  return mDetectSpeedType;
}

void ConfigManager::SetDetectSpeedType(DSM::WORKING_SPEED_TYPE type) {
  auto lock = TryLock();
  mDetectSpeedType = type;
}

int ConfigManager::GetDetectSpeed() {
  auto lock = TryLock();
  // The all-kinds slot doubles as the detect speed.
  return mWarnSpeed[WORKING_SPEED_ALL];
}

void ConfigManager::SetDetectSpeed(int speed) {
  auto lock = TryLock();
  mWarnSpeed[WORKING_SPEED_ALL] = speed;
}

int ConfigManager::GetWarnSpeed(KORA_WORKING_SPEED_DETAIL kind) {
  auto lock = TryLock();
  const int index = static_cast<int>(kind);
  // A kind outside the slot range reads as 0.
  return (index >= 0 && index < static_cast<int>(kWarnSpeedSlots)) ? mWarnSpeed[index] : 0;
}

void ConfigManager::SetWarnSpeed(int speed, KORA_WORKING_SPEED_DETAIL kind) {
  auto lock = TryLock();
  const int index = static_cast<int>(kind);
  if (index == WORKING_SPEED_ALL) {
    // Fills every slot from the all-kinds one up to, but not including, the seat belt one.
    for (int slot = WORKING_SPEED_ALL; slot < WORKING_SPEED_SEATBELT; ++slot) mWarnSpeed[slot] = speed;
    // Without a vehicle speed sensor the seat belt keeps its own low speed.
    mWarnSpeed[WORKING_SPEED_SEATBELT] = IsVSS() ? speed : 10;
  } else if (index > WORKING_SPEED_ALL && index < static_cast<int>(kWarnSpeedSlots)) {
    // Kinds outside the slot range are ignored.
    mWarnSpeed[index] = speed;
  }
}

// Reads the record without the lock. Code 8 takes the matching FillOut field as base. Otherwise
// the tables give the base: km/h code 3 gives 25, and unit 1 code 3 gives 20 * 1.609 = 32. The
// product is then rounded.
int ConfigManager::CalcWorkingSpeed(int code, KORA_WORKING_SPEED_DETAIL kind) {
  const uint8_t unit = mConf.Speed.Type;
  const float factor = unit == 1 ? kMilesPerHourFactor : 1.0f;
  const bool seatbeltWithoutSensor = kind == WORKING_SPEED_SEATBELT && !IsVSS();
  int base = 0;
  if (code == kFillOutCode) {
    // Without a sensor the seat belt ignores its fill-out value; 10 is returned unscaled.
    if (seatbeltWithoutSensor) return 10;
    const CalibDsm& dsm = mConf.DSM;
    switch (kind) {
      case WORKING_SPEED_ALL: base = dsm.FillOut; break;
      case WORKING_SPEED_DROWSINESS: base = dsm.FillOutDrow; break;
      case WORKING_SPEED_DISTRACTION: base = dsm.FillOutDist; break;
      case WORKING_SPEED_YAWNING: base = dsm.FillOutYawn; break;
      case WORKING_SPEED_PHONE: base = dsm.FillOutPhone; break;
      case WORKING_SPEED_SMOKING: base = dsm.FillOutSmoke; break;
      case WORKING_SPEED_HEADDOWN: base = dsm.FillOutHeaddown; break;
      case WORKING_SPEED_SEATBELT: base = dsm.FillOutSeatbelt; break;
      default: base = 0; break;
    }
  } else if (code == 1 && seatbeltWithoutSensor) {
    // Unit 1 scales 6 to 9.66, rounded to 10, the same as the km/h value.
    base = unit == 0 ? 10 : 6;
  } else {
    const int row = (code >= 0 && code < kFillOutCode) ? code : kFallbackCode;
    base = unit == 0 ? kKmhSpeeds[row] : kScaleSpeeds[row];
  }
  // Rounded to the nearest integer, so 15 * 1.6093445 = 24.14 gives 24.
  return static_cast<int>(static_cast<unsigned>(std::lround(static_cast<float>(base) * factor)));
}

#define LOCKED_GETTER(name, member) \
  int ConfigManager::name() {       \
    auto lock = TryLock();          \
    return member;                  \
  }

LOCKED_GETTER(GetCalibYawLeft, mYawLeft)
LOCKED_GETTER(GetCalibYawRight, mYawRight)
LOCKED_GETTER(GetCalibPitchUp, mPitchUp)
LOCKED_GETTER(GetCalibPitchDown, mPitchDown)
LOCKED_GETTER(GetCalibRollMin, mRollMin)
LOCKED_GETTER(GetCalibRollMax, mRollMax)
LOCKED_GETTER(GetSoundLevel, mSoundLevel)

#undef LOCKED_GETTER

void ConfigManager::SetSoundLevel(int level) {
  auto lock = TryLock();
  mSoundLevel = level;
}

// --- Loading and saving -------------------------------------------------------

bool ConfigManager::Init() {
  // The fixed angle limits and the 20 detect speed set below hold unless DeriveWorkingSpeeds
  // replaces the speed.
  auto lock = TryLock();
  ReadFlash();

  mWarnSpeed[WORKING_SPEED_ALL] = 20;
  mYawLeft = 35;
  mYawRight = 35;
  mPitchUp = 20;
  mPitchDown = -10;
  mRollMin = -10;
  mRollMax = 10;

  // Head-down detection is offered by one model only.
  if (!HasKnownModel() || SerialModel() != kHeaddownModel) mConf.DSM.Headdown.Enable = 0;
  mSoundLevel = mConf.DSM.SoundLevel;
  DeriveWorkingSpeeds();
  return true;
}

// Detail mode sets drowsiness to smoking from their own codes, with codes[kind - 1] relying on
// drowsiness being kind 1. The detect speed becomes the lowest of those five. Single mode sets
// every slot from one code through SetWarnSpeed. Test mode then zeroes them, although the seat
// belt still gets 10 without a sensor.
void ConfigManager::DeriveWorkingSpeeds() {
  const CalibDsm& dsm = mConf.DSM;
  if (dsm.WorkingSpeedType != 0) {
    const uint8_t codes[] = {dsm.WorkingSpeedDrow, dsm.WorkingSpeedDist, dsm.WorkingSpeedYawn, dsm.WorkingSpeedPhone,
                             dsm.WorkingSpeedSmoke};
    int lowest = 0;
    for (int kind = WORKING_SPEED_DROWSINESS; kind <= WORKING_SPEED_SMOKING; ++kind) {
      const int speed = CalcWorkingSpeed(codes[kind - 1], static_cast<KORA_WORKING_SPEED_DETAIL>(kind));
      SetWarnSpeed(speed, static_cast<KORA_WORKING_SPEED_DETAIL>(kind));
      // The first kind seeds the minimum; speeds 20, 15, 25, 30, 20 give a detect speed of 15.
      if (kind == WORKING_SPEED_DROWSINESS || speed < lowest) lowest = speed;
    }
    // Without a sensor code 1 is forced, which CalcWorkingSpeed turns into 10 km/h.
    SetWarnSpeed(CalcWorkingSpeed(IsVSS() ? dsm.WorkingSpeedSeatbelt : 1, WORKING_SPEED_SEATBELT),
                 WORKING_SPEED_SEATBELT);
    SetDetectSpeed(lowest);
    SetDetectSpeedType(DSM::DETAIL_WORKING_SPEED);
  } else {
    const int speed = CalcWorkingSpeed(dsm.WorkingSpeed, WORKING_SPEED_ALL);
    SetDetectSpeed(speed);
    SetWarnSpeed(speed, WORKING_SPEED_ALL);
    SetDetectSpeedType(DSM::SINGLE_WORKING_SPEED);
  }
  if (dsm.TestMode) {
    SetDetectSpeed(0);
    SetWarnSpeed(0, WORKING_SPEED_ALL);
    SetDetectSpeedType(DSM::SINGLE_WORKING_SPEED);
  }
}

// The serial comes first because ReadConfiguration parses with IsVSS. The result is always true,
// whatever each read returned.
bool ConfigManager::ReadFlash() {
  ReadSerial();
  FaceIDManager::Instance()->ReadNewFaceIDFromFlash();
  ReadConfiguration();
  ReadGaze();
  return true;
}

MTDReadResult ConfigManager::ReadRecordText(MTDTYPE type, std::string* text) {
  // Zeroed so that the strnlen below stops inside the buffer even when the record carries no
  // terminator.
  unsigned char buffer[MTDCtrl::kRecordSlotSize] = {};
  int length = 0;
  MTDReadResult result;
  {
    FlashBusyGuard busy;
    // Read at start-up, before anything saves: the copies are mended from
    // the one read, so that a save cut later falls back to this record.
    result = mMtd.MTDLoadRecord(type, buffer, length);
  }
  if (result != MTDReadResult::kFound) return result;
  const char* chars = reinterpret_cast<const char*>(buffer);
  // The text ends at the first NUL or at `length`, whichever comes first.
  text->assign(chars, strnlen(chars, static_cast<size_t>(length)));
  return result;
}

bool ConfigManager::ReadSerial() {
  auto lock = TryLock();
  std::string serial;
  const MTDReadResult result = ReadRecordText(MTD_SERIAL, &serial);
  // An area that cannot be read leaves the serial unknown, not absent.
  mSerialUnknown = result == MTDReadResult::kUnreadable;
  if (result != MTDReadResult::kFound) return false;
  // A longer stored text is cut to kSerialLength before the character check.
  serial.resize(std::min(serial.size(), kSerialLength));
  if (!IsValidSerial(serial)) {
    CONFIG_ERROR("SerialNumber Err");
    return false;
  }
  mSerial = serial;
  ParseSerial();
  return true;
}

bool ConfigManager::ReadConfiguration() {
  auto lock = TryLock();
  std::string text;
  // A missing or unreadable record leaves mConf as it was.
  if (ReadRecordText(MTD_CONFIG, &text) != MTDReadResult::kFound) return false;
  calib_conf loaded;
  // Parsed into a local copy, so mConf changes only on success.
  if (!ParseJson(text, &loaded)) {
    CONFIG_ERROR("parse json error !!!");
    return false;
  }
  mConf = loaded;
  return true;
}

bool ConfigManager::WriteConfiguration(bool reset) {
  std::string text;
  uint64_t ticket = 0;
  {
    // The text is built under the lock; the flash write runs outside it, so
    // that readers of the settings go on meanwhile. The write order keeps
    // the text built last on flash.
    auto lock = TryLock();
    // With reset, MakeConfigText replaces the live record with a value-initialized one before
    // building the text.
    if (!MakeConfigText(reset, &text)) return false;
    ticket = mConfigWrites.Ticket();
  }
  return mConfigWrites.Write(ticket, [&] {
    FlashBusyGuard busy;
    // The size counts the terminating NUL of the string.
    return mMtd.MTDWriteConfig(reinterpret_cast<unsigned char*>(&text[0]), static_cast<int>(text.size() + 1));
  });
}

bool ConfigManager::MakeConfigText(bool reset, std::string* out) {
  if (reset) mConf = calib_conf();
  std::string& text = *out;
  if (!MakeJson(text, reset)) {
    CONFIG_ERROR("makeJson error !!!");
    return false;
  }
  // The limit is compared with the NUL counted.
  if (text.size() + 1 > MTDCtrl::kRecordPayloadLimit) {
    // Leave out the keys that read back as their missing value anyway, but
    // only when the reader provably rebuilds the same record.
    std::string shorter;
    calib_conf full;
    calib_conf brief;
    // Parse zeroes its record before filling it, so memcmp compares padding bytes as zero too.
    // Only when the full and short texts give byte-equal records is the short one kept.
    const bool fits = ConfigJson::MakeShort(mConf, reset, IsVSS(), shorter) &&
                      shorter.size() + 1 <= MTDCtrl::kRecordPayloadLimit && ParseJson(text, &full) &&
                      ParseJson(shorter, &brief) && std::memcmp(&full, &brief, sizeof(full)) == 0;
    if (!fits) {
      CONFIG_ERROR("config text too long (%u bytes)", static_cast<unsigned>(text.size() + 1));
      return false;
    }
    // The short text replaces the full one in the caller's string.
    text.swap(shorter);
  }
  return true;
}

bool ConfigManager::ResetGaze() {
  CONFIG_ERROR("Erase Gaze");
  FlashBusyGuard busy;
  return mMtd.MTDEraseGaze();
}

bool ConfigManager::WriteGaze(TagCamSetupResult& result, bool init) {
  // Writes the gaze fields without the lock and saves them straight to flash, with no ticket
  // ordering.
  mGaze.FACE_DETECTED = result.faceDetected != 0;
  mGaze.MOUTH_DETECTED = result.mouthDetected != 0;
  mGaze.YAW = result.yaw;
  mGaze.PITCH = result.pitch;
  mGaze.MOUTH_RATIO = result.mouthRatio;
  // Without init the stored initial yaw and pitch keep their previous values.
  if (init) {
    std::printf("Init Save %d %d\n", result.initYaw, result.initPitch);
    std::fflush(stdout);
    mGaze.IYAW = result.initYaw;
    mGaze.IPITCH = result.initPitch;
  }
  std::string text;
  if (!MakeJsonGaze(text)) {
    CONFIG_ERROR("makeJson error !!!");
    return false;
  }
  FlashBusyGuard busy;
  // The size counts the terminating NUL.
  return mMtd.MTDWriteGaze(reinterpret_cast<unsigned char*>(&text[0]), static_cast<int>(text.size() + 1));
}

bool ConfigManager::MakeJsonGaze(std::string& out) { return CalibGazeJson::Make(mGaze, out); }

bool ConfigManager::ParseJsonGaze(const std::string& text, calib_gaze* out) { return CalibGazeJson::Parse(text, out); }

bool ConfigManager::ReadGaze() {
  std::string text;
  if (ReadRecordText(MTD_GAZE, &text) != MTDReadResult::kFound) return false;
  calib_gaze loaded;
  // Zeroed so that fields the text does not carry read as 0.
  std::memset(static_cast<void*>(&loaded), 0, sizeof(loaded));
  if (!ParseJsonGaze(text, &loaded)) {
    CONFIG_ERROR("parse json error !!!");
    return false;
  }
  mGaze = loaded;
  return true;
}

bool ConfigManager::MakeJson(std::string& out, bool reset) { return ConfigJson::Make(mConf, reset, IsVSS(), out); }

bool ConfigManager::ParseJson(const std::string& text, calib_conf* rec) {
  return ConfigJson::Parse(text, IsVSS(), rec);
}

void ConfigManager::Show() {
  // The live values, read without the lock.
  const ConfigDump::Derived derived = {mWarnSpeed[WORKING_SPEED_ALL], mYawLeft, mYawRight, mPitchUp,
                                       mPitchDown, mRollMin, mRollMax};
  ConfigDump::Print(mConf, derived, GetSerial());
}

// --- Outside exchanges ---------------------------------------------------------

bool ConfigManager::ReadConfigurationFromSD(char* path) { return VehicleProfile(*this).Import(path); }

// Copies only the text bytes, without a terminator, so `out` needs more than text.size() bytes.
void ConfigManager::GetGeotabConfig(char* out, size_t size) {
  if (out == nullptr) return;
  // Read without the lock, as every reader of the live record.
  const std::string text = GeotabConfig::Make(mConf);
  // A text of `size` bytes or more is refused, and `out` is left as it was.
  if (text.size() >= size) {
    CONFIG_ERROR("geotab config text too long (%u bytes)", static_cast<unsigned>(text.size()));
    return;
  }
  std::memcpy(out, text.data(), text.size());
}

bool ConfigManager::SetGeotabConfig(char* json) {
  // Applies straight into the live record without the lock.
  if (!GeotabConfig::Apply(json, &mConf)) {
    std::printf("Read Fail \n");
    return false;
  }
  // Saved without reset, so the written MAGIC carries the configured bits.
  return WriteConfiguration(false);
}
