// TFrameCutter: cuts Teltonika frames (TPacket) out of a byte stream. One
// Cut gathers a 7-byte header (skipping junk before 0xAA 0x55 within it,
// a final 0xAA of junk kept as a possible start), checks L (3..8232) and
// gathers the L bytes that follow. "Read N bytes" means exactly N: an
// empty read waits up to 100 ms for the source, and a wait through which
// the line stayed quiet counts, as does a failed read (10 for a header, 30
// for a body). A slow line, whose bytes come a few at a time and end each
// wait early, never uses the count up.
#ifndef MAIN_KORA_FLEET_TFRAME_CUTTER_H_
#define MAIN_KORA_FLEET_TFRAME_CUTTER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "main/kora/fleet/tpacket.h"

class TFrameCutter {
 public:
  static constexpr int kHeaderTries = 10;
  static constexpr int kBodyTries = 30;
  static constexpr int kRetryWaitMs = 100;

  // Where the bytes come from (the port, or memory in a fuzzer).
  class Source {
   public:
    virtual ~Source() = default;
    // Up to `size` bytes: the count; 0 when none are there now, -1 when
    // the source failed.
    virtual ssize_t Read(uint8_t* into, size_t size) = 0;
    // Waits up to `ms` for bytes to read: true when some came, false when
    // the line stayed quiet (or is broken).
    virtual bool Wait(int ms) = 0;
    // True when the reader is asked to stop (a read in progress gives up).
    virtual bool Stopping() const { return false; }
  };

  // True when bytes of a possible next frame are already held (the caller
  // need not wait for the line first).
  bool Holding() const { return mHeaderHave > 0; }
  // One frame into `out` (whole, its size set; the CRC unchecked): true;
  // false on junk, a cut frame or an impossible length (logged).
  bool Cut(Source& source, TPacket* out);
  void Reset() { mHeaderHave = 0; }

 private:
  bool ReadExact(Source& source, uint8_t* into, size_t size, int tries);
  bool ReadHeader(Source& source);

  uint8_t mHeader[TPacket::kHeaderSize] = {};
  size_t mHeaderHave = 0;
};

#endif  // MAIN_KORA_FLEET_TFRAME_CUTTER_H_
