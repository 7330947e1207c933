// The board driver's state file as the stand-in reads it: any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vexar_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  VexarState state = VexarState::Parse(text);
  std::vector<uint32_t> words;
  state.Words(0x80044D08, &words);
  uint32_t value = 0;
  state.Register(3, 0x18, 0x0F, &value);
  // A change keeps what it does not touch and reads back.
  state.SetWords(0x40084D0A, {1, 2});
  const VexarState again = VexarState::Parse(state.Format());
  if (!again.Words(0x40084D0A, &words) || words.size() != 2 || words[0] != 1 || words[1] != 2) __builtin_trap();
  return 0;
}
