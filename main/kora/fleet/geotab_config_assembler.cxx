/*
 * Collects a text of announced length in a zero-filled buffer: First clears and sets the total,
 * Next appends while a total is set, and Append stops at the total.
 */
#include "main/kora/fleet/geotab_config_assembler.h"

#include <algorithm>
#include <cstring>

void GeotabConfigAssembler::Clear() {
  std::memset(mText, 0, sizeof(mText));
  mTotal = 0;
  mReceived = 0;
}

GeotabConfigAssembler::Result GeotabConfigAssembler::First(uint32_t total, const uint8_t* body, size_t len) {
  Clear();
  // Refusing totals of kCapacity or more keeps the last byte zero, so text() stays terminated.
  if (total == 0 || total >= kCapacity) return Result::kInvalid;
  mTotal = total;
  return Append(body, len);
}

GeotabConfigAssembler::Result GeotabConfigAssembler::Next(const uint8_t* body, size_t len) {
  if (!active()) return Result::kInvalid;
  return Append(body, len);
}

GeotabConfigAssembler::Result GeotabConfigAssembler::Append(const uint8_t* body, size_t len) {
  const size_t take = std::min(len, mTotal - mReceived);
  std::memcpy(mText + mReceived, body, take);
  mReceived += take;
  return mReceived >= mTotal ? Result::kComplete : Result::kMore;
}
