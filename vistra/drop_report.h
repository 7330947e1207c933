// Messages a source drops (a forged or broken length, an oversized audio
// frame) are reported the first time and then every kReportEvery-th time,
// with the count so far: a peer flooding the queue cannot flood the console.
#ifndef VISTRA_DROP_REPORT_H_
#define VISTRA_DROP_REPORT_H_

#include <cstdint>
#include <cstdio>

class DropReport {
 public:
  static constexpr uint64_t kReportEvery = 100;

  explicit DropReport(const char* track) : mTrack(track) {}

  void Dropped(const char* why, size_t bytes) {
    if (mDropped++ % kReportEvery != 0) return;
    std::printf("[MEDIA SERVER] %s message of %zu bytes dropped (%s), %llu so far\n", mTrack, bytes, why,
                static_cast<unsigned long long>(mDropped));
  }

 private:
  const char* mTrack;
  uint64_t mDropped = 0;
};

#endif  // VISTRA_DROP_REPORT_H_
