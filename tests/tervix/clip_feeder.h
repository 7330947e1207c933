// Feeds the clip muxer as the program does: numbered 720x480 pictures at
// 15 fps from an ION buffer and real AAC frames, stamped from a start time
// (device wall clock) on, through a push function (the library's entry
// point or the program's glue). At the producers' pace: on the box a
// picture comes every 67 ms and the muxer has long taken the one before, so
// each picture and its sound are pushed only once the muxer has handled
// everything pushed and asked before (a starved muxer thread would
// otherwise fall far behind a test that pushes at once, and take pictures
// pushed after a request before the request). A buffer the muxer's full
// pool refused ("raw push error" of its kind) is pushed again. Two feeders
// with the same start, each pushing one kind, play two producers on threads
// of their own.
#ifndef TESTS_TERVIX_CLIP_FEEDER_H_
#define TESTS_TERVIX_CLIP_FEEDER_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "tervix/zk_buf.h"
#include "tervix/zk_ion.h"
#include "tests/support/log_capture.h"

class ClipFeeder {
 public:
  using Push = std::function<void(__ZkBuf*)>;

  ClipFeeder(LogCapture& log, int64_t startUs, Push push);
  ~ClipFeeder();

  bool ready() const;
  unsigned next() const { return mNumber; }
  // Once the muxer has handled what came before, pushes the next picture
  // and the audio up to its time, `shiftUs` added to their capture times
  // (a clock step).
  void PushFrame(int64_t shiftUs = 0);

 private:
  void PushOne(__ZkBuf* buf);

  LogCapture& mLog;
  int64_t mStartUs;
  Push mPush;
  std::vector<std::vector<uint8_t>> mAac;
  zk_ion_alloc_handle mPicture;
  unsigned mNumber = 0;
  size_t mNextAudio = 0;
  int64_t mAudioUs = 0;
};

// The device's wall clock now, in microseconds.
int64_t DeviceNowUs();

#endif  // TESTS_TERVIX_CLIP_FEEDER_H_
