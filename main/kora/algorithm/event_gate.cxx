/*
 * Gates event bits entry by entry. A call for a word runs the table entries of that word's kind
 * range. Each entry first expires its windows against the steady clock. It then clears its latch
 * when its bits are absent, strips the bits from later results of a latched occurrence, and lets a
 * new occurrence through only within its first-count and maximum rules.
 */
#include "main/kora/algorithm/event_gate.h"

#include "main/kora/base/device_debug.h"
#include "main/kora/algorithm/dsm_types.h"

namespace {
// The bits of an entry's event in its word.
uint32_t BitsOfKind(int kind) {
  switch (kind) {
    case 1:
      return DsmEventBit::kEyesClosed;
    case 2:
      return DsmEventBit::kDistraction;
    case 3:
      return DsmEventBit::kYawn;
    case 11:
      return DsmPsrBit::kPhone;
    default:
      return 0;
  }
}
}  // namespace

// Eyes closed needs 2 occurrences within 60 s and passes at most 8 per 1800 s. Distraction needs 2
// within 60 s and passes 5 per 1800 s. Yawn needs 3 within 90 s and passes 23 per 1800 s. Phone
// has no first rule and passes 5 per 1800 s.
EventGate::EventGate(const Clock& clock)
    : mClock(clock),
      mTable{{
          {1, 60, 2, 1800, 8, 0, 0, 0, 0, 0},
          {2, 60, 2, 1800, 5, 0, 0, 0, 0, 0},
          {3, 90, 3, 1800, 23, 0, 0, 0, 0, 0},
          {11, 0, 0, 1800, 5, 0, 0, 0, 0, 0},
      }} {}

void EventGate::EventTimeTable(int which, uint32_t& word) {
  for (evtTable_t& entry : mTable) Cal_EventTimeTable(entry, which, word);
}

void EventGate::Cal_EventTimeTable(evtTable_t& entry, int which, uint32_t& word) {
  const bool psrKind = entry.kind >= 11 && entry.kind <= 20;
  const bool eventKind = entry.kind >= 1 && entry.kind <= 10;
  if ((which == kEventWord && !eventKind) || (which == kPsrWord && !psrKind)) return;

  const long long now = mClock.SteadySeconds();
  if (entry.windowStart != 0 && now - entry.windowStart > entry.window) {
    entry.count = 0;
    entry.latched = 0;
  }
  // The first counter restarts once the first window has run out since the occurrence that began
  // the count.
  if (entry.firstTime != 0 && entry.firstCount != 0 && now - entry.firstTime > entry.firstWindow) {
    entry.firstCounter = 0;
    entry.latched = 0;
  }

  const uint32_t bits = BitsOfKind(entry.kind);
  if ((word & bits) == 0) {
    entry.latched = 0;
    return;
  }
  if (entry.latched) {
    // The occurrence that was judged goes on: only its first result counts.
    word &= ~bits;
    return;
  }

  if (entry.count == 0) entry.windowStart = now;
  if (entry.firstCount != 0) {
    ++entry.firstCounter;
    if (entry.firstCounter == 1) entry.firstTime = now;
  }
  DeviceDebug::Print(DeviceDebug::White, "mtc_ %d:%d fct_ %d %d \n%s", entry.maxCount, entry.count,
                     entry.firstCounter, entry.firstCount, "");
  entry.latched = 1;
  // With firstCount 2, the first occurrence is dropped and a second one inside the window passes.
  // A passing result has its level-2 distraction and eyes-closed bits lowered to level 1, and yawn
  // level 1 gains level 2.
  if (entry.count < entry.maxCount && (entry.firstCount == 0 || entry.firstCounter == entry.firstCount)) {
    if (which == kEventWord) {
      if (word & DsmEventBit::kDistraction2) word = (word & ~DsmEventBit::kDistraction2) | DsmEventBit::kDistraction1;
      if (word & DsmEventBit::kEyesClosed2) word = (word & ~DsmEventBit::kEyesClosed2) | DsmEventBit::kEyesClosed1;
      if (word & DsmEventBit::kYawn1) word |= DsmEventBit::kYawn2;
    }
    ++entry.count;
    return;
  }
  if (entry.firstCounter != entry.firstCount) {
    DeviceDebug::Print(DeviceDebug::White, "[%d] IGNORE CUZ FIRST Count...(%d/%d)\n%s", entry.kind,
                       entry.firstCounter, entry.firstCount, "");
  } else {
    DeviceDebug::Print(DeviceDebug::White, "[%d] IGNORE CUZ MAX Count...(%d/%d)\n%s", entry.kind, entry.count,
                       entry.maxCount, "");
  }
  word &= ~bits;
}
