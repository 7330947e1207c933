/*
 * Reads back, as signed 16-bit samples, the file SDL's disk audio driver writes, and builds the
 * sample sequences tests compare it with. The constructor must run before the device opens,
 * because it chooses the driver and its output file through the environment before starting SDL's
 * audio. Read decodes the whole file, and SampleCount derives the count from the file size alone.
 * WaitForSamples and WaitPeriods poll that size until it grows. The free functions load WAV data
 * through SDL, scale and mix it the way SDL would, and write a square-wave WAV to play.
 */
#include "tests/main/kora/warning/disk_audio.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "main/kora/base/byte_codec.h"
#include "tests/support/wait_until.h"

DiskAudio::DiskAudio(const std::string& root) : mPath(root + "/.board/audio.raw") {
  // SDL picks the driver and its file from these variables when the subsystem starts, so they are
  // set first; the third argument 1 replaces any value already in the environment.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", mPath.c_str(), 1);
  // Keeps SDL from installing its own SIGINT/SIGTERM handlers in the test process.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Recorded so the destructor quits the subsystem only if this call started it.
  mInitialised = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

DiskAudio::~DiskAudio() {
  if (mInitialised) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

Samples DiskAudio::Read() const {
  std::ifstream in(mPath, std::ios::binary);
  // A missing file leaves the stream failed and the string empty, so Read then returns no samples.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An odd trailing byte is dropped: 8193 bytes give 4096 samples.
  Samples samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(bytecodec::GetLe16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i));
  }
  return samples;
}

size_t DiskAudio::SampleCount() const {
  std::ifstream in(mPath, std::ios::binary | std::ios::ate);
  // Opening at the end lets tellg report the size without reading; a missing file gives 0, and a
  // failed tellg (-1) is caught by the size > 0 test.
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
  return size > 0 ? static_cast<size_t>(size) / 2 : 0;
}

bool DiskAudio::WaitForSamples(size_t count, std::chrono::milliseconds bound) const {
  // Polls the file size every 10 ms until the count is reached or the bound runs out, returning
  // what WaitUntil reports.
  return WaitUntil([&] { return SampleCount() >= count; }, bound, std::chrono::milliseconds(10));
}

// The target is relative to what is already written: with 8192 samples present and periods 2 it
// waits for 8192 + 2 × 4096 = 16384.
bool DiskAudio::WaitPeriods(size_t periods) const { return WaitForSamples(SampleCount() + periods * kPeriod); }

size_t DiskAudio::FirstSound(const Samples& samples, size_t from) {
  // A from at or past the end skips the loop and yields kNone, as does a run of only zeros.
  for (size_t i = from; i < samples.size(); ++i) {
    if (samples[i] != 0) return i;
  }
  return kNone;
}

Samples DiskAudio::Slice(const Samples& samples, size_t from, size_t count) {
  // Returning early avoids forming an iterator past end().
  if (from >= samples.size()) return {};
  // Clamped to the end: with 100 samples, from 90 and count 20, end is 100 and 10 samples come
  // back.
  const size_t end = std::min(samples.size(), from + count);
  return Samples(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(end));
}

Samples WavSamples(const std::string& hostPath) {
  SDL_AudioSpec spec;
  Uint8* buffer = nullptr;
  Uint32 length = 0;
  // On failure SDL allocated nothing, so there is nothing to free.
  if (SDL_LoadWAV(hostPath.c_str(), &spec, &buffer, &length) == nullptr) return {};
  Samples samples(length / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(bytecodec::GetLe16(buffer + 2 * i));
  SDL_FreeWAV(buffer);
  return samples;
}

Samples Scaled(const Samples& samples, int volume) {
  Samples out(samples.size());
  // Multiplies before dividing so small volumes keep precision: 1000 at volume 64 gives 64000 /
  // 128 = 500; negative results truncate toward zero.
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<int16_t>(samples[i] * volume / SDL_MIX_MAXVOLUME);
  return out;
}

Samples MixedClipped(const Samples& a, const Samples& b) {
  Samples out(std::max(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    // The shorter input counts as zeros past its end; the sum is an int, so 30000 + 10000 = 40000
    // exists before the clamp cuts it to 32767.
    const int sum = (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
    out[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
  }
  return out;
}

bool AllSilent(const Samples& samples) {
  // An empty sequence counts as silent.
  return std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; });
}

void WriteWav(const std::string& hostPath, int rate, int channels, int bits, size_t frames) {
  // Bytes per frame: 2 channels of 16 bits give 4.
  const uint32_t blockAlign = static_cast<uint32_t>(channels * bits / 8);
  const uint32_t dataSize = static_cast<uint32_t>(frames) * blockAlign;
  std::vector<uint8_t> file(44 + dataSize);
  uint8_t* p = file.data();
  std::copy_n("RIFF", 4, p);
  // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus the
  // data.
  bytecodec::PutLe32(p + 4, 36 + dataSize);
  std::copy_n("WAVEfmt ", 8, p + 8);
  // A PCM fmt chunk is 16 bytes long.
  bytecodec::PutLe32(p + 16, 16);
  bytecodec::PutLe16(p + 20, 1);  // PCM
  bytecodec::PutLe16(p + 22, static_cast<uint16_t>(channels));
  bytecodec::PutLe32(p + 24, static_cast<uint32_t>(rate));
  // Byte rate is frames per second times frame size: 22050 × 2 = 44100.
  bytecodec::PutLe32(p + 28, static_cast<uint32_t>(rate) * blockAlign);
  bytecodec::PutLe16(p + 32, static_cast<uint16_t>(blockAlign));
  bytecodec::PutLe16(p + 34, static_cast<uint16_t>(bits));
  std::copy_n("data", 4, p + 36);
  bytecodec::PutLe32(p + 40, dataSize);
  // Bytes alternate between 0xA0 and 0x60 every 64 bytes, starting with 0xA0; every byte is
  // non-zero.
  for (size_t i = 0; i < dataSize; ++i) p[44 + i] = ((i / 64) % 2) != 0 ? 0x60 : 0xA0;
  // The temporary stream is closed at the end of this statement, so the file is complete on
  // return.
  std::ofstream(hostPath, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                  static_cast<std::streamsize>(file.size()));
}
