/*
 * Encodes a VehicleState into the eight data bytes of any CAN identifier, using the layout that
 * the device's VehicleSignalDecoder is configured with. Data checks each signal against the
 * requested identifier and writes only the signals that the layout places in that frame, leaving
 * every other byte zero. Identifiers lists the distinct non-zero identifiers the layout uses, the
 * speed's first, so a caller can send one frame per identifier.
 */
#include "sim/micom/can_encoder.h"

#include <algorithm>
#include <cmath>

namespace {

// Writes only the bits under bit.mask and keeps the rest of the byte. "On" stores the active
// pattern, and "off" stores its complement within the mask.
void PutBit(uint8_t* data, const CanBitDescription& bit, bool on) {
  const uint8_t value = on ? bit.active : static_cast<uint8_t>(bit.active ^ bit.mask);
  data[bit.pos] = static_cast<uint8_t>((data[bit.pos] & ~bit.mask) | value);
}

}  // namespace

CanEncoder::CanEncoder(const _CAN_DATA& layout) { mLayout.Configure(layout, false); }

std::array<uint8_t, 8> CanEncoder::Data(uint32_t id, const VehicleState& state) const {
  std::array<uint8_t, 8> data{};
  if (mLayout.Matches(VehicleSignal::kSpeed, id)) {
    const CanValueDescription& d = mLayout.speed();
    // A low byte position of 8 or more means the layout has only the high byte.
    const bool low = d.lowPos < 8;
    // speed = 0.5 + raw * scale, cut: raw = speed / scale, to the byte steps
    // the layout has.
    long raw = std::lround(state.speed / d.scale);
    // With only a high byte, speed is rounded to whole steps of 256 raw units. With a scale of 1,
    // 600 becomes round(600/256) = 2, which is raw 512 and high byte 2.
    if (!low) raw = std::lround(state.speed / (d.scale * 256)) * 256;
    // The raw value is held to 16 bits before it is split into bytes.
    raw = std::clamp(raw, 0L, 0xFFFFL);
    long high = raw >> 8;
    // A non-zero base offsets the high byte. A zero high byte becomes the base itself, and the
    // result is still cut to 0..255.
    if (d.base != 0) high = high > 0 ? high + d.base : d.base;
    data[d.highPos] = static_cast<uint8_t>(std::clamp(high, 0L, 255L));
    if (low) data[d.lowPos] = static_cast<uint8_t>(raw & 0xFF);
  }
  if (mLayout.Matches(VehicleSignal::kRpm, id)) {
    const CanValueDescription& d = mLayout.rpm();
    // Engine speed is rounded up to the next scale step, not to the nearest one.
    const long raw = std::clamp(static_cast<long>(std::ceil(state.rpm / d.scale)), 0L, 0xFFFFL);
    data[d.highPos] = static_cast<uint8_t>(raw >> 8);
    data[d.lowPos] = static_cast<uint8_t>(raw & 0xFF);
  }
  const std::pair<VehicleSignal, bool> bits[] = {
      {VehicleSignal::kLeft, state.left},
      {VehicleSignal::kRight, state.right},
      {VehicleSignal::kBrake, state.brake},
      {VehicleSignal::kSeatbelt, state.belt}};
  // Signals may share a bit (the turn signals do by default): off first,
  // then on, so a bit is on when any of its signals is.
  for (bool pass : {false, true}) {
    for (const auto& [signal, on] : bits) {
      if (on == pass && mLayout.Matches(signal, id)) PutBit(data.data(), mLayout.bit(signal), on);
    }
  }
  return data;
}

// Zero means "not configured" and is skipped. Duplicates are dropped, so a frame shared by several
// signals is listed once.
std::vector<uint32_t> CanEncoder::Identifiers() const {
  std::vector<uint32_t> ids;
  const auto add = [&ids](uint32_t id) {
    if (id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  add(mLayout.speed().id);
  add(mLayout.rpm().id);
  for (VehicleSignal signal :
       {VehicleSignal::kLeft, VehicleSignal::kRight, VehicleSignal::kBrake, VehicleSignal::kSeatbelt}) {
    add(mLayout.bit(signal).id);
  }
  return ids;
}
