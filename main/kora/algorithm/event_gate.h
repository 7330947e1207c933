// EventGate: lets a monitoring event through only as often as the warnings
// should hear of it. Each entry counts occurrences of one event (a run of
// consecutive results carrying it) in two windows: an event may need a
// number of occurrences within a first window before one passes, and at
// most a maximum pass within the long window. Only the first result of a
// passing occurrence keeps the event's bits; the others lose them.
//
// Times are steady-clock seconds of the given clock; 0 means "never".
#ifndef MAIN_KORA_EVENT_GATE_H_
#define MAIN_KORA_EVENT_GATE_H_

#include <array>
#include <cstdint>

#include "main/kora/base/clock.h"

struct evtTable_t {
  int kind;            // 1 eyes closed, 2 distraction, 3 yawn (event word); 11 phone (PSR word)
  int firstWindow;     // s
  int firstCount;      // occurrences needed within the first window (0: none)
  int window;          // s
  int maxCount;        // passes within the window
  long long firstTime;
  int firstCounter;
  long long windowStart;
  int count;
  int latched;         // the current occurrence has been judged
};

class EventGate {
 public:
  static constexpr int kEntries = 4;
  // Which word a call gates.
  static constexpr int kEventWord = 0;  // kinds 1..10
  static constexpr int kPsrWord = 1;    // kinds 11..20

  explicit EventGate(const Clock& clock);

  // Applies every entry of the word's range to `word`, in table order.
  void EventTimeTable(int which, uint32_t& word);

  const evtTable_t& Entry(int index) const { return mTable[index]; }

 private:
  void Cal_EventTimeTable(evtTable_t& entry, int which, uint32_t& word);

  const Clock& mClock;
  std::array<evtTable_t, kEntries> mTable;
};

#endif  // MAIN_KORA_EVENT_GATE_H_
