// FmsFrames: the frames of the FMS link, built field by field from plain
// inputs (FMSManager gathers them from the state board and the settings).
// Sum checks are the two's complement of the 8-bit sum of the bytes named
// (CalcCSum); multi-byte numbers are big-endian unless marked.
#ifndef MAIN_KORA_FLEET_FMS_FRAMES_H_
#define MAIN_KORA_FLEET_FMS_FRAMES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"

// A UTC calendar time as the frames carry it.
struct FmsTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// What decides the status frame's event bits.
struct FmsEventInputs {
  int speed = 0;
  bool perEventSpeeds = false;  // SharedData::GetSpeedType non-zero
  int commonSpeed = 0;
  // Working speeds and warning enables of drowsiness, distraction, yawning,
  // phone, smoking, seat belt.
  std::array<int, 6> speeds{};
  std::array<bool, 6> enables{};
  bool timeoutFeature = false;
  // Latched warning flags (drowsiness, distraction, yawning, phone).
  std::array<bool, 4> latched{};
  uint32_t pfid = 0;  // face-result word
  uint32_t psr = 0;   // phone-smoking-seat-belt result
  bool absenceBegan = false;
  bool cameraCovered = false;
};

struct FmsStatusInputs {
  uint8_t speed = 0;
  uint8_t eventBits = 0;
  std::array<char, 10> driver{};
  uint8_t recording = 0;
  bool gpsValid = false;
  double latitude = 0;
  double longitude = 0;
  uint32_t errorCode = 0;
  bool cameraCovered = false;
  FmsTime utc;
  bool gsensor = false;
};

struct FmsSettingsInputs {
  uint8_t detectSpeed = 0;
  // ConfigManager::GetWarnSpeed of kinds 1..5.
  std::array<uint8_t, 5> warnSpeeds{};
  bool vss = false;
  FmsTime utc;
  std::array<uint8_t, 3> version{};
  std::array<uint8_t, 2> micomVersion{};
  std::vector<std::string> faceNames;  // store order
};

// The common head of a clip block.
struct FmsClipHead {
  uint8_t eventBits = 0;
  FmsTime time;
  int32_t latitude = 0;   // x 10000
  int32_t longitude = 0;  // x 10000
  char serial[15] = {};
  uint8_t speed = 0;
  char driver[10] = {};
};

class FmsFrames {
 public:
  static constexpr size_t kStatusSize = 46;
  static constexpr size_t kChangeSize = 5;
  static constexpr size_t kSettingsSize = 236;
  static constexpr size_t kConfigSize = 141;
  static constexpr size_t kAckSize = 4;
  static constexpr size_t kTAckSize = 13;
  static constexpr size_t kSnapshotHead = 11;
  static constexpr size_t kSuntechHead = 18;
  static constexpr size_t kClipHead = 55;
  static constexpr size_t kRelayMaxData = 4096;
  static constexpr int kMaxFaceNames = 20;

  // Two's complement of the 8-bit sum of bytes first..last (inclusive); 0
  // for an empty range.
  static uint8_t CalcCSum(const uint8_t* data, int first, int last);

  // The version text "2.8.3" as three bytes.
  static std::array<uint8_t, 3> VersionBytes(const char* text);
  // Working-speed code of a speed (0..7 for the listed speeds, else 8).
  static int GetSpeedSelection(int speed, int unit);

  static std::array<uint8_t, kAckSize> Ack(uint8_t code);
  // The status frame's event bits (see the frame's table).
  static uint8_t StatusEventBits(const FmsEventInputs& in);
  // The change frame's event bits.
  static uint8_t ChangeEventBits(const FmsEventInputs& in);
  // The driver field: "Absence", the face-match name, or zeros.
  static std::array<char, 10> DriverField(bool absent, int faceCount, const std::string& matchName);

  static std::array<uint8_t, kStatusSize> Status(const FmsStatusInputs& in);
  static std::array<uint8_t, kChangeSize> Change(uint8_t eventBits);
  static std::array<uint8_t, kSettingsSize> Settings(const calib_conf& conf, const FmsSettingsInputs& in);
  static std::array<uint8_t, kConfigSize> Config(const calib_conf& conf, const FmsSettingsInputs& in);

  // One block of a snapshot: format 0 ("Z","y",2, kind, 4, length, index,
  // size, count) or format 5's 18-byte head with the time. Empty when the
  // block does not fit the head's fields.
  static std::vector<uint8_t> SnapshotBlock(uint8_t kind, const uint8_t* data, size_t length, uint8_t index,
                                            uint32_t fileSize, uint8_t count);
  static std::vector<uint8_t> SuntechBlock(const FmsTime& utc, uint8_t kind, const uint8_t* data, size_t length,
                                           uint8_t index, uint32_t fileSize, uint8_t count);
  static std::vector<uint8_t> ClipBlock(const FmsClipHead& head, const uint8_t* data, size_t length,
                                        uint32_t fileSize, uint8_t index, uint8_t count);
  // "Z", the first 59 + data-length bytes of a stored block (big-endian), the
  // data's sum check and "]".
  static std::vector<uint8_t> GenFmsMultipleSNP(const uint8_t* block187);
  // "[", "y", `type`, length (LE), data, sum from "y" to the data's end,
  // "_"; empty for more than 4096 bytes.
  static std::vector<uint8_t> Relay(char type, const uint8_t* data, size_t length);
  // The tracker acknowledgement.
  static std::array<uint8_t, kTAckSize> TAck(uint8_t result, uint16_t messageId);

  // Writes the settings a terminal's 141-byte "Q","y","c" frame carries
  // back into `conf` (bytes 41-48: the working speeds as codes and
  // fill-outs; the VSS-only snapshot switches only on VSS models). The
  // clock, the lock switch, the clamps and saving are the caller's.
  static void ApplyConfig(const uint8_t* frame, bool vss, calib_conf& conf);
  // Turns a received speed into a working-speed code and fill-out.
  static void SetWorkingSpeed(int speed, int unit, uint8_t& code, uint8_t& fillOut, bool capFillOut);
};

#endif  // MAIN_KORA_FLEET_FMS_FRAMES_H_
