// Mp4SpanCutter: copies a span of seconds out of a recording into an MP4
// file of its own, packet by packet (no re-encoding), with libavformat: one
// output stream per video, sound and subtitle stream of the recording, its
// codec parameters copied. The piece starts at the video key frame at or
// before the span's start (so that pieces can be joined and played from
// their first picture) and its time stamps start at 0.
//
// The fleet back-ends' extractions call it through
// RecordStorage::GetExtractMP4; it reads and writes host paths.
#ifndef MAIN_KORA_RECORD_MP4_SPAN_CUTTER_H_
#define MAIN_KORA_RECORD_MP4_SPAN_CUTTER_H_

#include <string>

class Mp4SpanCutter {
 public:
  // Cuts `source` from `fromSeconds` on into `target`: up to `toSeconds`
  // when the piece is the span's `last`, else to the end of the recording
  // (a whole-second duration would drop the fraction of a second between
  // two recordings). True when the piece holds at least one packet; on a
  // failure (logged) nothing is left at `target`.
  static bool Cut(const std::string& source, int fromSeconds, int toSeconds, const std::string& target, bool last);
};

#endif  // MAIN_KORA_RECORD_MP4_SPAN_CUTTER_H_
