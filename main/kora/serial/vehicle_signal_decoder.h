// VehicleSignalDecoder: the vehicle signals in relayed CAN frames, decoded by
// the _CAN_DATA settings. Configure builds the signal descriptions from a
// copy of the block; the decode calls read the eight data bytes of a frame
// whose identifier Matches the signal.
//
//   speed          raw = data[high] << 8 (with Base: (data[high] - Base) << 8,
//                  when positive) + data[low] (a low position of 8 or more:
//                  none); speed = low byte of (0.5 + raw * 19.53 / Factor)
//   engine speed   (data[high] * 256 + data[low]) * 1250.0 / Factor, low 16 bits
//   on/off signals (data[pos] & (1 << PosBit)) == (Active ? mask : 0)
//
// Settings reach here from the web, the interlock and vehicle profiles: a
// signal whose position lies outside the eight data bytes, whose bit is not
// one of a byte's eight or whose factor is not positive is unconfigured
// (said once in the log until its settings change), so it can neither read
// past the frame, stick on, nor divide by zero. Identifier 0 means "none"
// and matches nothing.
#ifndef MAIN_KORA_SERIAL_VEHICLE_SIGNAL_DECODER_H_
#define MAIN_KORA_SERIAL_VEHICLE_SIGNAL_DECODER_H_

#include <cstddef>
#include <cstdint>

#include "main/kora/config/calib_conf.h"

// kSeatbelt only on the CAN path (the serial micro-controller relays no belt
// frame).
enum class VehicleSignal { kSpeed, kRpm, kLeft, kRight, kBrake, kSeatbelt, kCount };

// A value carried in two data bytes.
struct CanValueDescription {
  uint32_t id = 0;  // 0: none
  uint8_t highPos = 0;
  uint8_t lowPos = 0;  // 8 or more: no low byte
  double scale = 0;
  int32_t base = 0;
};

// An on/off signal: one bit of one data byte.
struct CanBitDescription {
  uint32_t id = 0;  // 0: none
  uint8_t pos = 0;
  uint8_t mask = 0;
  uint8_t active = 0;  // the masked value that means on
  int32_t delay = 0;   // loaded; no rule applies it
};

class VehicleSignalDecoder {
 public:
  static constexpr size_t kDataBytes = 8;
  static constexpr double kSpeedScale = 19.53;
  static constexpr double kRpmScale = 1250.0;
  // The speed frame of the factory test: identifier 0x316, data byte 6.
  static constexpr uint32_t kFactorySpeedId = 0x316;
  static constexpr uint8_t kFactorySpeedHighPos = 6;
  static constexpr uint8_t kFactorySpeedLowPos = 8;
  static constexpr double kFactorySpeedScale = 0.003906;

  // `source` names the link in log lines.
  explicit VehicleSignalDecoder(const char* source);

  // Builds the descriptions from `can` (the speed, left/right, brake, engine
  // speed and seat belt as their Type settings select); in factory mode the speed
  // is the factory test's frame. Cheap when nothing changed.
  void Configure(const _CAN_DATA& can, bool factory);

  bool Matches(VehicleSignal signal, uint32_t id) const;
  // `data`: the kDataBytes data bytes of a frame.
  uint8_t Speed(const uint8_t* data) const;
  uint16_t Rpm(const uint8_t* data) const;
  bool On(VehicleSignal signal, const uint8_t* data) const;

  const CanValueDescription& speed() const { return mSpeed; }
  const CanValueDescription& rpm() const { return mRpm; }
  const CanBitDescription& bit(VehicleSignal signal) const;

 private:
  CanValueDescription SpeedFrom(const _CAN_DATA& can, bool factory);
  CanValueDescription RpmFrom(const _CAN_DATA& can);
  // A two-byte value's description from its settings (scale = `scale` /
  // Factor), or none when a position or the factor cannot be used. With
  // `lowOptional` a low position of 8 or more means "no low byte".
  CanValueDescription ValueFrom(VehicleSignal signal, const CanValueSignal& settings, double scale,
                                bool lowOptional);
  CanBitDescription BitFrom(VehicleSignal signal, const CanBitSignal& settings, bool selected);
  // Logs why a signal's settings cannot be used (once per change of the
  // block: only a change rebuilds the descriptions).
  void Reject(VehicleSignal signal, const char* why, long value) const;

  const char* mSource;
  _CAN_DATA mLast{};
  bool mLastFactory = false;
  bool mConfigured = false;
  CanValueDescription mSpeed;
  CanValueDescription mRpm;
  CanBitDescription mBits[static_cast<size_t>(VehicleSignal::kCount)];
};

#endif  // MAIN_KORA_SERIAL_VEHICLE_SIGNAL_DECODER_H_
