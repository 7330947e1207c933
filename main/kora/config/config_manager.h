// The process-wide owner of the device's configuration: the serial number
// and what follows from it (model, country variant, vehicle speed sensor),
// the live settings record, the working speeds below which warnings stay
// silent, the face-angle limits handed to the algorithm and the live sound
// level. Init loads everything from flash once at start-up.
//
// Locked operations try the "ConfManager" mutex for 2000 ms (steady clock)
// and, when that times out, do their work without it (nothing is
// reported). GetCalibConf hands out the live record unlocked: callers change
// fields in place and save with WriteConfiguration(false). A save builds its
// text under the lock and writes it to flash after letting go of it, so
// readers are not held up by the flash; the saves' texts reach flash in the
// order they were built (RecordWriteOrder).
#ifndef MAIN_KORA_CONFIG_MANAGER_H_
#define MAIN_KORA_CONFIG_MANAGER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/config/calib_gaze.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/config/mtd_ctrl.h"
#include "main/kora/config/record_write_order.h"
#include "main/kora/base/singleton.h"

struct TagCamSetupResult;

// Warning kind of a working speed; also the index into the speed slots.
enum KORA_WORKING_SPEED_DETAIL : int {
  WORKING_SPEED_ALL = 0,  // single-speed mode; slot 0 is also the detection speed
  WORKING_SPEED_DROWSINESS = 1,
  WORKING_SPEED_DISTRACTION = 2,
  WORKING_SPEED_YAWNING = 3,
  WORKING_SPEED_PHONE = 4,
  WORKING_SPEED_SMOKING = 5,
  WORKING_SPEED_HEADDOWN = 6,
  WORKING_SPEED_SEATBELT = 7,
};

namespace DSM {
enum WORKING_SPEED_TYPE : int32_t {
  SINGLE_WORKING_SPEED = 0,
  DETAIL_WORKING_SPEED = 1,  // one working speed per warning
};
}  // namespace DSM

namespace MISCELLANEOUS {
enum LANGUAGE : int {
  ENGLISH = 0,
  KOREAN = 1,
  CHINESE = 2,
  SPANISH = 3,
  JAPANESE = 4,
  PORTUGUESE = 5,
  RUSSIAN = 6,
  HEBREW = 7,
  FRENCH = 8,
  THAI = 9,
};
}  // namespace MISCELLANEOUS

class ConfigManager : public Singleton<ConfigManager> {
 public:
  static constexpr size_t kSerialBytes = 9;
  static constexpr size_t kSerialLength = 2 * kSerialBytes;  // hexadecimal digits
  // Buffer size of GetSerialFormatString: up to 20 characters and a NUL.
  static constexpr size_t kSerialFormatSize = 21;
  static constexpr size_t kWarnSpeedSlots = 8;
  static constexpr std::chrono::milliseconds kLockWait{2000};

  // `lockWait`: how long a locked operation waits for the lock before it
  // goes on without it.
  explicit ConfigManager(std::chrono::milliseconds lockWait = kLockWait);
  virtual ~ConfigManager();

  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // --- Serial number -------------------------------------------------------
  // Every character alphanumeric (the empty text too).
  static bool IsValidSerial(const std::string& serial);
  // The serial text, or "" when none valid is stored. An empty serial means
  // a box without serial number (factory mode) only when IsSerialUnknown()
  // is false.
  std::string GetSerial();
  // True when the serial area could not be read at all (node missing,
  // driver or I/O error) and no serial is known: the serial is unknown, not
  // absent, and must not be taken for a box without serial number.
  bool IsSerialUnknown();
  // The printable serial (model, numbers, letters) into `out` of
  // kSerialFormatSize bytes; returns `out`.
  char* GetSerialFormatString(unsigned char* out);
  char* GetSerialFormatString(char* out) { return GetSerialFormatString(reinterpret_cast<unsigned char*>(out)); }
  // The serial text decoded two hexadecimal digits per byte into `out` of
  // kSerialBytes bytes (bytes the text does not reach are 0).
  void GetSerialBytes(unsigned char* out);
  void ParseSerial();
  int SerialModel();
  // The unit takes the vehicle speed from a vehicle speed sensor.
  bool IsVSS();
  // Stores and writes a serial text of at most kSerialLength alphanumeric
  // characters; another text logs "SerialNumber Err" and returns false.
  bool WriteSerial(const std::string& serial);
  bool SetSerialBytes(unsigned char* bytes, int len);
  bool ResetSerial();
  std::string GetLangSoundPath();
  static std::string GetLangSoundPath(MISCELLANEOUS::LANGUAGE language);

  // --- Settings access -----------------------------------------------------
  calib_conf* GetCalibConf() { return &mConf; }
  // The live gaze calibration (no lock, like GetCalibConf).
  calib_gaze* GetCalibGaze() { return &mGaze; }
  int GetCalibMagic();
  _CAN_DATA GetCANData();
  int GetCANDataBaudRate();
  uint8_t GetCANDataSpeedType();
  int GetCANDataSpeedMId();
  uint8_t GetCANDataSpeedMPos();
  int GetCANDataSpeedLId();
  uint8_t GetCANDataSpeedLPos();
  int GetCANDataSpeedFactor();
  int GetCANDataSpeedBase();
  uint8_t GetCANDataLeftType();
  int GetCANDataLeftId();
  uint8_t GetCANDataLeftPos();
  uint8_t GetCANDataLeftPosBit();
  uint8_t GetCANDataLeftActive();
  int GetCANDataLeftDelay();
  uint8_t GetCANDataRightType();
  int GetCANDataRightId();
  uint8_t GetCANDataRightPos();
  uint8_t GetCANDataRightPosBit();
  uint8_t GetCANDataRightActive();
  int GetCANDataRightDelay();
  uint8_t GetCANDataBrakeType();
  int GetCANDataBrakeId();
  uint8_t GetCANDataBrakePos();
  uint8_t GetCANDataBrakePosBit();
  uint8_t GetCANDataBrakeActive();
  int GetCANDataBrakeDelay();
  uint8_t GetCANDataRpmType();
  int GetCANDataRpmMId();
  uint8_t GetCANDataRpmMPos();
  int GetCANDataRpmLId();
  uint8_t GetCANDataRpmLPos();
  int GetCANDataRpmFactor();
  int GetCANDataRpmBase();
  uint8_t GetCANDataSeatbeltType();
  int GetCANDataSeatbeltId();
  uint8_t GetCANDataSeatbeltPos();
  uint8_t GetCANDataSeatbeltPosBit();
  uint8_t GetCANDataSeatbeltActive();
  int GetCANDataSeatbeltDelay();
  bool GetCANTxEn();
  int GetCANTxID1();
  int GetCANTxID2();

  // --- Working speeds, face-angle limits, sound level ----------------------
  DSM::WORKING_SPEED_TYPE GetDetectSpeedType();
  void SetDetectSpeedType(DSM::WORKING_SPEED_TYPE type);
  int GetDetectSpeed();
  void SetDetectSpeed(int speed);
  int GetWarnSpeed(KORA_WORKING_SPEED_DETAIL kind);
  void SetWarnSpeed(int speed, KORA_WORKING_SPEED_DETAIL kind);
  // The speed of a working-speed code in the configured unit (unlocked).
  int CalcWorkingSpeed(int code, KORA_WORKING_SPEED_DETAIL kind);
  int GetCalibYawLeft();
  int GetCalibYawRight();
  int GetCalibPitchUp();
  int GetCalibPitchDown();
  int GetCalibRollMin();
  int GetCalibRollMax();
  int GetSoundLevel();
  void SetSoundLevel(int level);

  // --- Loading, saving, dump -----------------------------------------------
  // Once at start-up: loads serial and settings, derives limits and speeds.
  bool Init();
  // The serial number, the face-ID store, the settings and the gaze record,
  // in that order; each failure is absorbed by its step. Always true.
  bool ReadFlash();
  bool ReadSerial();
  bool ReadConfiguration();
  // Saves the live record (with `reset`, first the defaults) as its text;
  // false when no text came out, or when neither this text nor a later one
  // could be written.
  bool WriteConfiguration(bool reset);
  bool ResetGaze();

  // --- Gaze calibration (no lock: the service thread and start-up only) ----
  // Copies the set-up result into the gaze record (with `init` also the
  // initial yaw and pitch, printing "Init Save") and stores it in flash.
  // False when no text came out (flash untouched) or the write failed; the
  // record holds the new values either way.
  bool WriteGaze(TagCamSetupResult& result, bool init);
  bool MakeJsonGaze(std::string& out);
  bool ParseJsonGaze(const std::string& text, calib_gaze* out);
  // Loads the record from flash (start-up, last step of ReadFlash). False,
  // record unchanged, for no valid copy or a text that does not parse.
  bool ReadGaze();
  bool MakeJson(std::string& out, bool reset);
  bool ParseJson(const std::string& text, calib_conf* rec);
  // Prints the settings (secrets masked) and the serial number.
  void Show();

  // --- Outside exchanges ----------------------------------------------------
  // Imports an encrypted vehicle profile (VehicleProfile; null: the SD
  // card's) and saves the configuration; the save's result.
  bool ReadConfigurationFromSD(char* path);
  // The Geotab configuration text (GeotabConfig) into `out`, without a
  // terminator; the caller passes a zeroed buffer of `size` bytes (the
  // back-end's 4096). A text that would not leave room for the terminator
  // is not written.
  void GetGeotabConfig(char* out, size_t size = kGeotabBufferSize);
  // Applies a received Geotab text and saves: the save's result, or false
  // ("Read Fail " on the console, nothing changed) for a text that is not a
  // JSON object.
  bool SetGeotabConfig(char* json);
  static constexpr size_t kGeotabBufferSize = 4096;

 private:
  using Mutex = C11Mutex<std::recursive_timed_mutex>;
  // A lock on mMutex after up to kLockWait; not owning after a time-out.
  std::unique_lock<Mutex> TryLock();
  // mSerialBytes[0] lies in the model table.
  bool HasKnownModel() const;
  void DeriveWorkingSpeeds();
  // A record loaded under the flash-busy guard (its copies mended from the
  // one read, MTDCtrl::MTDLoadRecord), as text up to its NUL.
  MTDReadResult ReadRecordText(MTDTYPE type, std::string* text);
  // Under the lock: the settings text of the live record (with `reset`, the
  // defaults first), shortened when the whole one does not fit a slot;
  // false, with the error line, when none can be stored.
  bool MakeConfigText(bool reset, std::string* out);

  const std::chrono::milliseconds mLockWait;

  MTDCtrl mMtd;
  std::string mSerial;
  unsigned char mSerialBytes[kSerialBytes];
  DSM::WORKING_SPEED_TYPE mDetectSpeedType;
  int32_t mWarnSpeed[kWarnSpeedSlots];
  int32_t mYawLeft;
  int32_t mYawRight;
  int32_t mPitchUp;
  int32_t mPitchDown;
  int32_t mRollMin;
  int32_t mRollMax;
  calib_conf mConf;
  calib_gaze mGaze;
  int32_t mSoundLevel;
  Mutex mMutex;
  bool mSerialUnknown;  // the last serial read found the area unreadable
  RecordWriteOrder mSerialWrites{"SerialWrite"};
  RecordWriteOrder mConfigWrites{"ConfigWrite"};
};

#endif  // MAIN_KORA_CONFIG_MANAGER_H_
