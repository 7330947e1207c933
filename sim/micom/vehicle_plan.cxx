/*
 * Reads the vehicle plan JSON into a CAN layout and a list of timed spans, and answers the vehicle
 * state at a given second. Parse first lays any layout keys over the layout copied from a default
 * settings record, writing the packed fields byte by byte through Set and Take. It then
 * range-checks and appends each span. At picks the span that covers a time, or a default state.
 * Describe and DescribePower render a state as short text.
 */
#include "sim/micom/vehicle_plan.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Leaves *out untouched when the key is absent, so the caller's default stays. A boolean counts as
// 1 or 0 without the range check. A number must be finite and within low..high before it is cast
// to T, so "source": 8.7 stores 8.
template <typename T>
bool Take(const json& object, const char* key, double low, double high, T* out, std::string* error) {
  if (!object.contains(key)) return true;
  const json& value = object[key];
  const bool number = value.is_number() && std::isfinite(value.get<double>());
  if (!(number || value.is_boolean()) || (number && (value.get<double>() < low || value.get<double>() > high))) {
    *error = std::string("\"") + key + "\" must be a number from " + std::to_string(low) + " to " +
             std::to_string(high);
    return false;
  }
  *out = static_cast<T>(value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>());
  return true;
}

// Sets a field of the packed settings record by its offset (its fields are
// not aligned: no pointer or reference to one).
template <typename Field>
bool Set(const json& object, const char* key, double low, double high, void* record, size_t offset,
         std::string* error) {
  // The current value is read first, so an absent key writes back what was there. memcpy avoids
  // forming a reference to an unaligned packed field.
  uint8_t* at = static_cast<uint8_t*>(record) + offset;
  Field field;
  std::memcpy(&field, at, sizeof(field));
  double value = static_cast<double>(field);
  if (!Take(object, key, low, high, &value, error)) return false;
  field = static_cast<Field>(value);
  std::memcpy(at, &field, sizeof(field));
  return true;
}

bool LayoutObject(const json& layout, const char* name, std::string* error) {
  if (layout[name].is_object()) return true;
  *error = std::string("layout \"") + name + "\" must be an object";
  return false;
}

bool ValueLayout(const json& layout, const char* name, CanValueSignal& signal, std::string* error) {
  if (!layout.contains(name)) return true;
  if (!LayoutObject(layout, name, error)) return false;
  const json& s = layout[name];
  using V = CanValueSignal;
  void* r = &signal;
  // The checks stop at the first refused key, and keys set before it stay in the layout.
  // Identifiers are limited to 29 bits.
  return Set<uint8_t>(s, "Type", 0, 255, r, offsetof(V, Type), error) &&
         Set<int32_t>(s, "Mid", 0, 0x1FFFFFFF, r, offsetof(V, Mid), error) &&
         Set<uint8_t>(s, "Mpos", 0, 255, r, offsetof(V, Mpos), error) &&
         Set<uint8_t>(s, "Lpos", 0, 255, r, offsetof(V, Lpos), error) &&
         Set<int32_t>(s, "Factor", -2147483648.0, 2147483647.0, r, offsetof(V, Factor), error) &&
         Set<int32_t>(s, "Base", -2147483648.0, 2147483647.0, r, offsetof(V, Base), error);
}

bool BitLayout(const json& layout, const char* name, CanBitSignal& signal, std::string* error) {
  if (!layout.contains(name)) return true;
  if (!LayoutObject(layout, name, error)) return false;
  const json& s = layout[name];
  using B = CanBitSignal;
  void* r = &signal;
  return Set<uint8_t>(s, "Type", 0, 255, r, offsetof(B, Type), error) &&
         Set<int32_t>(s, "Id", 0, 0x1FFFFFFF, r, offsetof(B, Id), error) &&
         Set<uint8_t>(s, "Pos", 0, 255, r, offsetof(B, Pos), error) &&
         Set<uint8_t>(s, "PosBit", 0, 255, r, offsetof(B, PosBit), error) &&
         Set<uint8_t>(s, "Active", 0, 1, r, offsetof(B, Active), error);
}

bool StatusLayout(const json& layout, _CAN_DATA& can, std::string* error) {
  if (!layout.contains("CANTx")) return true;
  if (!LayoutObject(layout, "CANTx", error)) return false;
  const json& s = layout["CANTx"];
  void* r = &can;
  // The status identifiers may use 31 bits, and 0 means no status frame, which is how the reader's
  // IsStatus treats it.
  return Set<bool>(s, "can_tx_en", 0, 1, r, offsetof(_CAN_DATA, can_tx_en), error) &&
         Set<int32_t>(s, "can_tx_id1", 0, 0x7FFFFFFF, r, offsetof(_CAN_DATA, can_tx_id1), error) &&
         Set<int32_t>(s, "can_tx_id2", 0, 0x7FFFFFFF, r, offsetof(_CAN_DATA, can_tx_id2), error);
}

}  // namespace

std::string VehicleState::DescribePower() const {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f V, ignition %s%s", voltage, ignition ? "on" : "off",
                mainPowerLost ? ", main power lost" : "");
  return text;
}

std::string VehicleState::Describe() const {
  // Speed is rounded to whole km/h: 59.6 gives "60 km/h".
  std::string text = std::to_string(static_cast<long>(std::lround(speed))) + " km/h";
  if (left) text += ", left";
  if (right) text += ", right";
  if (brake) text += ", brake";
  if (belt) text += ", belt";
  return text;
}

// Starts from the CAN part of a default settings record, so layout keys the plan leaves out keep
// those values.
VehiclePlan::VehiclePlan() : mLayout(calib_conf().CAN) {}

bool VehiclePlan::Parse(const std::string& text, std::string* error) {
  const json plan = json::parse(text, nullptr, false);
  if (plan.is_discarded() || !plan.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  if (plan.contains("layout")) {
    const json& layout = plan["layout"];
    if (!layout.is_object() || !ValueLayout(layout, "Speed", mLayout.Speed, error) ||
        !ValueLayout(layout, "RPM", mLayout.RPM, error) || !BitLayout(layout, "Left", mLayout.Left, error) ||
        !BitLayout(layout, "Right", mLayout.Right, error) || !BitLayout(layout, "Brake", mLayout.Brake, error) ||
        !BitLayout(layout, "SeatBelt", mLayout.SeatBelt, error) || !StatusLayout(layout, mLayout, error)) {
      // A non-object layout fails before any helper writes `error`, so the generic message appears
      // only if the caller passed `error` empty.
      if (error->empty()) *error = "\"layout\" must be an object";
      return false;
    }
  }
  if (!plan.contains("spans")) return true;
  const json& spans = plan["spans"];
  if (!spans.is_array() || spans.size() > kMaxSpans) {
    *error = "\"spans\" must be a list of at most " + std::to_string(kMaxSpans);
    return false;
  }
  for (const json& entry : spans) {
    if (!entry.is_object() || !entry.contains("from") || !entry.contains("to")) {
      *error = "every span is an object with \"from\" and \"to\"";
      return false;
    }
    // Each span starts from VehicleState's defaults (ignition on, 12.0 V), which its keys then
    // override. "from" and "to" are required, but "to" is not compared with "from".
    Span span{0, 0, {}};
    if (!Take(entry, "from", 0, 1e9, &span.from, error) || !Take(entry, "to", 0, 1e9, &span.to, error) ||
        !Take(entry, "speed", 0, 255, &span.state.speed, error) || !Take(entry, "rpm", 0, 16000, &span.state.rpm, error) ||
        !Take(entry, "left", 0, 1, &span.state.left, error) || !Take(entry, "right", 0, 1, &span.state.right, error) ||
        !Take(entry, "brake", 0, 1, &span.state.brake, error) || !Take(entry, "belt", 0, 1, &span.state.belt, error) ||
        !Take(entry, "ignition", 0, 1, &span.state.ignition, error) ||
        !Take(entry, "voltage", 0.8, 66.3, &span.state.voltage, error) ||
        !Take(entry, "source", 0, 255, &span.state.source, error) ||
        !Take(entry, "mainpower_lost", 0, 1, &span.state.mainPowerLost, error)) {
      // Spans appended before a refused entry remain in mSpans.
      return false;
    }
    mSpans.push_back(span);
  }
  return true;
}

VehicleState VehiclePlan::At(double seconds) const {
  // Of overlapping spans, the one that began last.
  const Span* found = nullptr;
  for (const Span& span : mSpans) {
    // A span with to <= from never matches. With spans [0,10) at 50 km/h and [5,8) at 0, t=6 gives
    // 0 and t=9 gives 50. Because of >=, equal starts go to the later entry.
    if (span.from <= seconds && seconds < span.to && (found == nullptr || span.from >= found->from)) found = &span;
  }
  // Outside every span this is a default VehicleState: speed 0, lamps and belt off, ignition on at
  // 12.0 V.
  return found != nullptr ? found->state : VehicleState();
}
