// Interlock frames for the tests, built byte by byte from the wire layout
// (not with the code under test).
#ifndef TESTS_INTERLOCK_COMMON_INTERLOCK_TEST_FRAMES_H_
#define TESTS_INTERLOCK_COMMON_INTERLOCK_TEST_FRAMES_H_

#include <cstdint>
#include <vector>

// A frame of `type` from `src` to `dst` with `body` and the end mark; Length
// is body + 4 unless `length` says otherwise.
inline std::vector<uint8_t> TestFrame(uint8_t type, const std::vector<uint8_t>& body, uint32_t src = 4001,
                                      uint32_t dst = 2001, int64_t length = -1) {
  const uint32_t announced = length < 0 ? static_cast<uint32_t>(body.size() + 4) : static_cast<uint32_t>(length);
  std::vector<uint8_t> frame = {'V', 'X', 0x00, 0x01, type, 0x00};
  for (uint32_t value : {src, dst}) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(value >> shift));
  }
  frame.push_back(0x00);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(announced >> shift));
  frame.insert(frame.end(), body.begin(), body.end());
  frame.insert(frame.end(), {'V', 'X', 0x00, 0x02});
  return frame;
}

#endif  // TESTS_INTERLOCK_COMMON_INTERLOCK_TEST_FRAMES_H_
