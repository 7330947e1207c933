// RecordingExtractor: cuts what the fleet back-ends ask for out of the
// recordings of one card directory: a still picture at a moment (an MJPEG
// frame made by ffmpeg) or a video span, whose pieces (one per recording it
// overlaps, cut by Mp4SpanCutter into "/tmp/video") ffmpeg's concat demuxer
// joins into one file.
//
// It walks a copy of the directory's list that RecordStorage took under its
// lock, so the recorder may take files over meanwhile; slot files are never
// recordings, and the file being recorded is left out where the walk says.
// ffmpeg and ffprobe run through the command runner, every path in their
// command lines shell-quoted. Span extractions share "/tmp/video": one runs
// at a time in the process.
#ifndef MAIN_KORA_RECORD_RECORDING_EXTRACTOR_H_
#define MAIN_KORA_RECORD_RECORDING_EXTRACTOR_H_

#include <string>
#include <vector>

#include "main/kora/record/record_storage.h"

class RecordingExtractor {
 public:
  // How a span walks the list.
  struct Walk {
    int reachSeconds;      // a recording counts as reaching this far past its start
    bool skipCurrent;      // leave out the file being recorded
    bool logIncomplete;    // say why an unfinished file ends the walk
  };
  static constexpr Walk kPlayBack{60, true, true};
  static constexpr Walk kDsmPlayBack{30, false, false};

  // `folder` is the directory's device path ("/mnt/sdcard/NOR"), `files` a
  // copy of its list, `currentStart` the start time of the file being
  // recorded.
  RecordingExtractor(std::string folder, std::vector<_file_info_type> files, long currentStart);

  // One MJPEG picture of the moment `time` into `out` (device path): the
  // size of `out`, 0 when no finished recording holds that moment.
  int Snapshot(long time, const char* out) const;
  // The recordings' video from `begin` to `end` (seconds since the epoch)
  // into the MP4 file `out` (device path): its size, 0 when nothing was cut
  // or joined.
  int Span(long begin, long end, const char* out, const Walk& walk) const;
  // The whole seconds of the video stream of the card file `devicePath`
  // that ffprobe reports; 0 when it reports none.
  static int Mp4Duration(const std::string& devicePath);

 private:
  // A finished or open recording of the list (not a slot), and not the
  // file being recorded when `skipCurrent`.
  bool Usable(const _file_info_type& file, bool skipCurrent) const;
  std::string DevicePath(const _file_info_type& file) const;

  std::string mFolder;
  std::vector<_file_info_type> mFiles;
  long mCurrentStart;
};

#endif  // MAIN_KORA_RECORD_RECORDING_EXTRACTOR_H_
