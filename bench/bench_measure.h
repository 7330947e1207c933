// What the benchmarks that run beside an outside reference share, besides
// bench_figures.h's processor time and median: peak memory of this process
// and of a child (the reference tool), percentiles, the x264 settings of the
// encode stage, their two usual options, and test pictures made by ffmpeg.
#ifndef BENCH_BENCH_MEASURE_H_
#define BENCH_BENCH_MEASURE_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "platform/video_encoder.h"

namespace bench {

using ::CpuSeconds;
using ::Median;

// VmHWM of a process ("self" or a pid), in KiB; 0 when it cannot be read.
long PeakResidentKiB(const std::string& pid);
// Processor seconds (user and system) a process has used so far, all its
// threads or only those named `thread`, from /proc; 0 when it cannot be read.
double ProcessorSeconds(pid_t pid, const std::string& thread = "");
double Percentile(std::vector<double> values, double fraction);

// A child program run to its end: whether it ran and ended with 0, its
// resource use and its own peak memory (read while it runs: the kernel's
// figure for a child counts what its parent held when it was spawned).
struct ChildRun {
  bool ok = false;
  rusage usage{};
  long peakKiB = 0;
};
ChildRun RunChild(std::vector<std::string> args);
// The same without watching the child's memory: the wait blocks, so the
// time around the call is the child's own (RunChild looks every 10 ms).
ChildRun RunChildToEnd(std::vector<std::string> args);

// The hardware encoder's parameters as the encode stage sets them for a
// recording at 30 frames a second of `bitRate`.
VencH264Param RecordingEncoderParam(uint32_t bitRate);

// "--rounds N" and "--seconds S" (S at least 2); false, with the usage
// said, for anything else.
bool ParseRoundsAndSeconds(int argc, char** argv, const char* program, int* rounds, int* seconds);

// `count` pictures of ffmpeg's testsrc2 at `rate` as raw NV12 in the file
// `path`, mapped and read in; Picture(i) wraps around.
class TestPictures {
 public:
  TestPictures(const std::string& path, uint32_t width, uint32_t height, int rate, int count);
  ~TestPictures();
  TestPictures(const TestPictures&) = delete;
  TestPictures& operator=(const TestPictures&) = delete;

  bool ok() const { return mData != nullptr; }
  const std::string& path() const { return mPath; }
  size_t bytes() const { return mBytes; }
  uint8_t* Picture(int index) const { return mData + static_cast<size_t>(index % mCount) * mBytes; }

 private:
  std::string mPath;
  size_t mBytes;
  int mCount;
  uint8_t* mData = nullptr;
};

}  // namespace bench

#endif  // BENCH_BENCH_MEASURE_H_
