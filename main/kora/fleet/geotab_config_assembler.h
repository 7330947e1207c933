// GeotabConfigAssembler: a configuration text the Geotab unit sends in MIME
// blocks, put together in a 4096-byte buffer (what GetGeotabConfig fills).
// The first block names the total: 0 or 4096 and more is refused; bytes
// past the total are the blocks' padding.
#ifndef MAIN_KORA_FLEET_GEOTAB_CONFIG_ASSEMBLER_H_
#define MAIN_KORA_FLEET_GEOTAB_CONFIG_ASSEMBLER_H_

#include <cstddef>
#include <cstdint>

class GeotabConfigAssembler {
 public:
  static constexpr size_t kCapacity = 4096;
  enum class Result { kMore, kComplete, kInvalid };

  Result First(uint32_t total, const uint8_t* body, size_t len);
  Result Next(const uint8_t* body, size_t len);
  void Clear();

  bool active() const { return mTotal != 0; }
  size_t total() const { return mTotal; }
  size_t received() const { return mReceived; }
  // The text, terminated (complete or not).
  char* text() { return mText; }

 private:
  Result Append(const uint8_t* body, size_t len);

  char mText[kCapacity] = {};
  size_t mTotal = 0;
  size_t mReceived = 0;
};

#endif  // MAIN_KORA_FLEET_GEOTAB_CONFIG_ASSEMBLER_H_
