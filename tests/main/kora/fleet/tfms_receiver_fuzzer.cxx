// The Teltonika receiver's frame cutting over any byte stream, delivered in
// pseudo-random pieces (the first byte seeds them) as a non-blocking port
// gives them. Whatever comes, every frame cut is whole (L + 7 bytes within
// the buffer, L 3..8232) and the cutter ends (ASan checks every read).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "main/kora/fleet/tframe_cutter.h"

namespace {

class MemorySource : public TFrameCutter::Source {
 public:
  MemorySource(const uint8_t* data, size_t size, uint8_t seed) : mData(data), mSize(size), mRandom(seed) {}
  ssize_t Read(uint8_t* into, size_t size) override {
    if (mAt >= mSize) return -1;
    // Now and then nothing, as a line between two bursts.
    const size_t piece = std::uniform_int_distribution<size_t>(0, 64)(mRandom);
    const size_t take = std::min({piece, size, mSize - mAt});
    std::copy(mData + mAt, mData + mAt + take, into);
    mAt += take;
    return static_cast<ssize_t>(take);
  }
  // Bytes come while any are left; then the line is quiet.
  bool Wait(int) override { return !Exhausted(); }
  bool Exhausted() const { return mAt >= mSize; }

 private:
  const uint8_t* mData;
  const size_t mSize;
  size_t mAt = 0;
  std::mt19937 mRandom;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  MemorySource source(data + 1, size - 1, data[0]);
  TFrameCutter cutter;
  static TPacket packet;
  // Each pass consumes at least one byte or fails a whole try count: a
  // bounded number of passes drains any input.
  for (size_t pass = 0; pass < 4 * size + 16 && !(source.Exhausted() && !cutter.Holding()); ++pass) {
    if (!cutter.Cut(source, &packet)) continue;
    const size_t length = packet.length();
    if (length < TPacket::kMinLength || length > TPacket::kMaxLength || packet.size != length + 7) std::abort();
    CRC_Check(&packet);
  }
  return 0;
}
