/*
 * Turns the _CAN_DATA settings into fixed decoding descriptions and applies them to the eight data
 * bytes of a CAN frame. Configure rebuilds the speed and engine speed value descriptions
 * (identifier, byte positions, scale) and the bit descriptions of the turn, brake and seat-belt
 * signals (identifier, byte, mask, active level). Settings out of range leave that signal's
 * identifier at 0, which Matches never accepts, and are logged once per rebuild. Callers first ask
 * Matches for a frame's identifier, then Speed, Rpm or On to read the data.
 */
#include "main/kora/serial/vehicle_signal_decoder.h"

#include <cstring>

#include "main/kora/base/device_debug.h"

namespace {
constexpr uint8_t kSpeedFromCanAbove = 9;
constexpr uint8_t kFromCan = 10;
constexpr uint8_t kLastPos = VehicleSignalDecoder::kDataBytes - 1;
constexpr uint8_t kLastBit = 7;

const char* const kNames[] = {"speed", "engine speed", "left turn", "right turn", "brake", "seat belt"};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(VehicleSignal::kCount), "a name each");

size_t Index(VehicleSignal signal) { return static_cast<size_t>(signal); }
}  // namespace

VehicleSignalDecoder::VehicleSignalDecoder(const char* source) : mSource(source) {}

void VehicleSignalDecoder::Configure(const _CAN_DATA& can, bool factory) {
  // Rebuilding only on change keeps Reject from logging the same bad setting on every read.
  if (mConfigured && factory == mLastFactory && std::memcmp(&can, &mLast, sizeof(can)) == 0) return;
  mLast = can;
  mLastFactory = factory;
  mConfigured = true;

  mSpeed = SpeedFrom(can, factory);
  // Both turn signals are selected by the left turn's type; the right turn's type is not
  // consulted.
  const bool turnsFromCan = can.Left.Type == kFromCan;
  mBits[Index(VehicleSignal::kLeft)] = BitFrom(VehicleSignal::kLeft, can.Left, turnsFromCan);
  mBits[Index(VehicleSignal::kRight)] = BitFrom(VehicleSignal::kRight, can.Right, turnsFromCan);
  mBits[Index(VehicleSignal::kBrake)] = BitFrom(VehicleSignal::kBrake, can.Brake, can.Brake.Type == kFromCan);
  mBits[Index(VehicleSignal::kSeatbelt)] =
      BitFrom(VehicleSignal::kSeatbelt, can.SeatBelt, can.SeatBelt.Type == kFromCan);
  mRpm = RpmFrom(can);
}

CanValueDescription VehicleSignalDecoder::SpeedFrom(const _CAN_DATA& can, bool factory) {
  CanValueDescription speed;
  speed.base = can.Speed.Base;
  // Factory mode ignores the speed settings except for the base.
  if (factory) {
    speed.id = kFactorySpeedId;
    speed.highPos = kFactorySpeedHighPos;
    speed.lowPos = kFactorySpeedLowPos;
    speed.scale = kFactorySpeedScale;
    return speed;
  }
  // Identifier 0 here leaves speed unmatched by any frame.
  if (can.Speed.Type <= kSpeedFromCanAbove || can.Speed.Mid == 0) return speed;
  speed = ValueFrom(VehicleSignal::kSpeed, can.Speed, kSpeedScale, /*lowOptional=*/true);
  // ValueFrom returns a fresh description, so the base has to be set again afterwards.
  speed.base = can.Speed.Base;
  return speed;
}

CanValueDescription VehicleSignalDecoder::RpmFrom(const _CAN_DATA& can) {
  if (can.RPM.Type != kFromCan || can.RPM.Mid == 0) return CanValueDescription();
  return ValueFrom(VehicleSignal::kRpm, can.RPM, kRpmScale, /*lowOptional=*/false);
}

CanValueDescription VehicleSignalDecoder::ValueFrom(VehicleSignal signal, const CanValueSignal& settings,
                                                    double scale, bool lowOptional) {
  CanValueDescription value;
  // A value that may do without its low byte takes a low position of 8 or
  // more as "none"; every other position must address a data byte.
  const bool highBad = settings.Mpos > kLastPos;
  // Speed may set its low position to 8 or more for a one-byte value; engine speed has no such
  // option, which lets Rpm index its low byte without a check.
  if (highBad || (!lowOptional && settings.Lpos > kLastPos)) {
    Reject(signal, "byte position", highBad ? settings.Mpos : settings.Lpos);
    return value;
  }
  // Rejecting a factor of zero or below keeps the division below defined and the scale positive.
  // Example: scale 1.0 with Factor 2 gives 0.5 per raw unit.
  if (settings.Factor <= 0) {
    Reject(signal, "factor", settings.Factor);
    return value;
  }
  value.id = static_cast<uint32_t>(settings.Mid);
  value.highPos = settings.Mpos;
  value.lowPos = settings.Lpos;
  value.scale = scale / settings.Factor;
  return value;
}

CanBitDescription VehicleSignalDecoder::BitFrom(VehicleSignal signal, const CanBitSignal& settings, bool selected) {
  CanBitDescription bit;
  if (!selected || settings.Id == 0) return bit;
  if (settings.Pos > kLastPos) {
    Reject(signal, "byte position", settings.Pos);
    return bit;
  }
  if (settings.PosBit > kLastBit) {
    Reject(signal, "bit", settings.PosBit);
    return bit;
  }
  bit.id = static_cast<uint32_t>(settings.Id);
  bit.pos = settings.Pos;
  // Example: PosBit 3 gives mask 0x08.
  bit.mask = static_cast<uint8_t>(1u << settings.PosBit);
  // The record's byte, as stored: any non-zero value means on.
  uint8_t active = 0;
  std::memcpy(&active, &settings.Active, sizeof(active));
  // Storing the active level as the mask or 0 lets On compare directly: with Active 0 and mask
  // 0x08, a data byte with bit 3 clear reads as on.
  bit.active = active != 0 ? bit.mask : 0;
  bit.delay = settings.Delay;
  return bit;
}

void VehicleSignalDecoder::Reject(VehicleSignal signal, const char* why, long value) const {
  DeviceDebug::Print(DeviceDebug::Yellow, "%s: CAN %s signal not used: %s %ld is out of range%s\n", mSource,
                     kNames[Index(signal)], why, value, "");
}

const CanBitDescription& VehicleSignalDecoder::bit(VehicleSignal signal) const {
  // Speed and engine speed have no bit description; they get an empty one whose identifier never
  // matches.
  static const CanBitDescription kNone;
  switch (signal) {
    case VehicleSignal::kLeft:
    case VehicleSignal::kRight:
    case VehicleSignal::kBrake:
    case VehicleSignal::kSeatbelt:
      return mBits[Index(signal)];
    default:
      return kNone;
  }
}

bool VehicleSignalDecoder::Matches(VehicleSignal signal, uint32_t id) const {
  // Unconfigured signals keep identifier 0, so a frame with identifier 0 must not match them.
  if (id == 0) return false;
  switch (signal) {
    case VehicleSignal::kSpeed:
      return mSpeed.id == id;
    case VehicleSignal::kRpm:
      return mRpm.id == id;
    default:
      return bit(signal).id == id;
  }
}

uint8_t VehicleSignalDecoder::Speed(const uint8_t* data) const {
  if (mSpeed.id == 0) return 0;
  int64_t raw = 0;
  if (mSpeed.base != 0) {
    const int64_t high = static_cast<int64_t>(data[mSpeed.highPos]) - mSpeed.base;
    // With a base, the high byte is offset first and anything at or below the base counts as 0.
    // Example: base 5 and byte 7 give 512 before the low byte is added.
    raw = high > 0 ? ((high << 8) & 0xFFFF) : 0;
  } else {
    raw = static_cast<int64_t>(data[mSpeed.highPos]) * 256;
  }
  if (mSpeed.lowPos < kDataBytes) raw += data[mSpeed.lowPos];
  // Adding 0.5 rounds to the nearest unit. Example: raw 288 with scale 0.5 gives 144.5, truncated
  // to 144; results above 255 wrap modulo 256.
  const double value = 0.5 + static_cast<double>(raw) * mSpeed.scale;
  return static_cast<uint8_t>(static_cast<int64_t>(value) & 0xFF);
}

uint16_t VehicleSignalDecoder::Rpm(const uint8_t* data) const {
  if (mRpm.id == 0) return 0;
  const int64_t raw = static_cast<int64_t>(data[mRpm.highPos]) * 256 + data[mRpm.lowPos];
  // Unlike speed, engine speed is truncated without rounding and wraps modulo 65536.
  return static_cast<uint16_t>(static_cast<int64_t>(static_cast<double>(raw) * mRpm.scale) & 0xFFFF);
}

bool VehicleSignalDecoder::On(VehicleSignal signal, const uint8_t* data) const {
  const CanBitDescription& d = bit(signal);
  if (d.id == 0) return false;
  // Unconfigured signals read as off through the identifier check above.
  return (data[d.pos] & d.mask) == d.active;
}
