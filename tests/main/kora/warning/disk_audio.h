#include "tests/support/wait_bound.h"
// The simulated board's loudspeaker: SDL's disk audio driver writes every
// callback period (4096 samples, S16LE mono at 22050 Hz, 8192 bytes) to a
// file under the root, silence included, so a sample's index / 22050 is
// the seconds since the device opened. Tests read what was played from it.
#ifndef TESTS_MAIN_KORA_NOTIFY_DISK_AUDIO_H_
#define TESTS_MAIN_KORA_NOTIFY_DISK_AUDIO_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Samples = std::vector<int16_t>;

class DiskAudio {
 public:
  static constexpr size_t kPeriod = 4096;  // samples of one callback
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Points SDL's disk driver at <root>/.board/audio.raw (before the device
  // opens) and initialises SDL's audio.
  explicit DiskAudio(const std::string& root);
  // Ends SDL's audio.
  ~DiskAudio();

  DiskAudio(const DiskAudio&) = delete;
  DiskAudio& operator=(const DiskAudio&) = delete;

  bool Initialised() const { return mInitialised; }
  const std::string& path() const { return mPath; }

  // All samples written so far.
  Samples Read() const;
  size_t SampleCount() const;
  // Waits until at least `count` samples were written.
  bool WaitForSamples(size_t count, std::chrono::milliseconds bound = WaitBound()) const;
  // Waits for `periods` more callback periods to be written.
  bool WaitPeriods(size_t periods) const;

  // Index of the first non-zero sample at or after `from`, or kNone.
  static size_t FirstSound(const Samples& samples, size_t from);
  // `count` samples from `from` (fewer at the end).
  static Samples Slice(const Samples& samples, size_t from, size_t count);

 private:
  std::string mPath;
  bool mInitialised = false;
};

// The samples of a WAV file (host path), as SDL loads them.
Samples WavSamples(const std::string& hostPath);
// What SDL mixes into silence at `volume`: sample x volume / 128.
Samples Scaled(const Samples& samples, int volume);
// Mixed sums clipped to 16 bits (a and b already scaled; b may be shorter).
Samples MixedClipped(const Samples& a, const Samples& b);
bool AllSilent(const Samples& samples);
// Writes a WAV file: PCM, `bits` per sample, `channels`, `rate`, with
// `frames` frames of a square wave.
void WriteWav(const std::string& hostPath, int rate, int channels, int bits, size_t frames);

#endif  // TESTS_MAIN_KORA_NOTIFY_DISK_AUDIO_H_
