// The frame assembler on byte chunks as a connection delivers them.
#include "interlock/common/interlock_frame_assembler.h"

#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature; the macro then switches HeapInUse to the
// sanitizer's own count.
#define KORA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC signals the sanitizer with __SANITIZE_ADDRESS__ instead; defining the same macro to the same
// value twice is allowed, so both paths may fire.
#define KORA_TEST_ASAN 1
#endif
#ifdef KORA_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <string>
#include <vector>

#include "interlock/common/interlock_frame.h"
#include "tests/interlock/common/interlock_test_frames.h"

namespace {

using State = InterlockFrameAssembler::State;

// Bytes of heap in use (the sanitizer's allocator replaces malloc's).
size_t HeapInUse() {
#ifdef KORA_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks is glibc's count of bytes in allocated chunks; the test uses only the difference
  // between two readings, never the absolute value.
  return mallinfo2().uordblks;
#endif
}

// Feeds `bytes` cut at `cuts` (offsets, ascending); the state after the last
// chunk and how many chunks ended complete.
struct Outcome {
  State state;
  int completions;
};

// `cuts` is taken by value, so appending the end offset leaves the caller's list alone. For the
// 55-byte login frame, {3, 21} gives chunks of 3, 18 and 34 bytes; an empty list feeds everything
// in one call, and a repeated offset would feed zero bytes.
Outcome FeedCut(InterlockFrameAssembler& assembler, const std::vector<uint8_t>& bytes, std::vector<size_t> cuts) {
  cuts.push_back(bytes.size());
  size_t from = 0;
  Outcome outcome{State::kIncomplete, 0};
  for (size_t to : cuts) {
    outcome.state = assembler.Feed(bytes.data() + from, to - from);
    // A server dispatches at the first complete state and feeds no more.
    if (outcome.state == State::kComplete) {
      ++outcome.completions;
      break;
    }
    from = to;
  }
  return outcome;
}

// For a 55-byte frame this yields offsets 1..54, so FeedCut makes 55 one-byte feeds; sizes 0 and 1
// yield no cuts at all.
std::vector<size_t> EveryByte(size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

const std::vector<uint8_t> kLoginBody = {'a', 'd', 'm', 'i', 'n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         '8', '2', '6', '1', 0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(InterlockFrameAssemblerTest, AnExactFrameIsCompleteHoweverItIsCut) {
  const std::vector<uint8_t> frame = TestFrame(interlock::kLogin, kLoginBody);
  // TestFrame's header is 6 + 4 + 4 + 1 + 4 = 19 bytes, so a cut at 19 ends exactly at the header,
  // 3 falls inside the start mark and 21 lies two bytes into the body.
  const struct {
    const char* name;
    std::vector<size_t> cuts;
  } kCuts[] = {
      {"whole", {}},
      {"byte by byte", EveryByte(frame.size())},
      {"three segments", {3, 21}},
      {"header then body", {19}},
  };
  for (const auto& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    InterlockFrameAssembler assembler;
    const Outcome outcome = FeedCut(assembler, frame, cut.cuts);
    EXPECT_EQ(outcome.state, State::kComplete);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(assembler.bytes(), frame);
  }
}

TEST(InterlockFrameAssemblerTest, AnEmptyBodyIsTwentyThreeBytes) {
  InterlockFrameAssembler assembler;
  const std::vector<uint8_t> frame = TestFrame(interlock::kReadDeviceVersion, {});
  // 19 header bytes plus the 4-byte end mark, with Length 4.
  ASSERT_EQ(frame.size(), interlock::kEmptyFrameSize);
  EXPECT_EQ(assembler.Feed(frame.data(), frame.size()), State::kComplete);
}

TEST(InterlockFrameAssemblerTest, FramesThatAreNeverDispatched) {
  std::vector<uint8_t> trailing = TestFrame(interlock::kLogin, kLoginBody);
  // One byte past a complete frame is expected to reject the whole, not to yield a frame plus
  // leftovers.
  trailing.push_back(0x00);
  // Length announces 8 more bytes than sent; the sent part ends with an end
  // mark all the same.
  const std::vector<uint8_t> earlyEnd = TestFrame(interlock::kLogin, kLoginBody, 4001, 2001, kLoginBody.size() + 12);
  std::vector<uint8_t> badStx = TestFrame(interlock::kLogin, kLoginBody);
  // Byte 3 is the last start-mark byte, 0x01 in TestFrame.
  badStx[3] = 0x02;
  std::vector<uint8_t> badEtx = TestFrame(interlock::kLogin, kLoginBody);
  badEtx.back() = 0x01;
  const std::vector<uint8_t> huge = TestFrame(interlock::kLogin, {}, 4001, 2001, 0x7FFFFFFF);
  // Length 3 cannot even hold the 4-byte end mark.
  const std::vector<uint8_t> tooShort = TestFrame(interlock::kLogin, {}, 4001, 2001, 3);

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    State expected;
  } kCases[] = {
      {"trailing bytes", trailing, State::kRejected},
      {"early end mark", earlyEnd, State::kIncomplete},
      {"no start mark", badStx, State::kRejected},
      {"no end mark", badEtx, State::kRejected},
      {"Length 0x7FFFFFFF", huge, State::kRejected},
      {"Length below the end mark", tooShort, State::kRejected},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, std::vector<size_t>{3, 21}}) {
      InterlockFrameAssembler assembler;
      const Outcome outcome = FeedCut(assembler, c.bytes, cuts);
      EXPECT_EQ(outcome.completions, 0);
      EXPECT_EQ(outcome.state, c.expected);
      if (c.expected == State::kRejected) {
        EXPECT_TRUE(assembler.bytes().empty());
        // A rejected assembler holds no bytes and has a non-empty reason.
        EXPECT_STRNE(assembler.reason(), "");
      }
    }
  }
}

TEST(InterlockFrameAssemblerTest, TheCapDependsOnTheType) {
  const struct {
    uint8_t type;
    uint32_t length;
    State expected;
  } kCases[] = {
      {interlock::kLogin, 5120, State::kIncomplete},
      {interlock::kLogin, 5121, State::kRejected},
      {interlock::kWriteConf, 5121, State::kRejected},
      {interlock::kUpdate, 256u * 1024 * 1024, State::kIncomplete},
      {interlock::kUpdate, 256u * 1024 * 1024 + 1, State::kRejected},
      {interlock::kWriteVehicleFile, 256u * 1024 * 1024 + 1, State::kRejected},
      {interlock::kCmdFaceId, 56 + 200 * 4138 + 4, State::kIncomplete},
      {interlock::kCmdFaceId, 56 + 200 * 4138 + 5, State::kRejected},
      {200, 5121, State::kRejected},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.length));
    InterlockFrameAssembler assembler;
    // Only the 19 header bytes are fed, so the state reflects Length alone: kIncomplete means the
    // announced size is accepted and awaited. Each type's limit lies between its two listed
    // lengths, and the unlisted type 200 is rejected at 5121 like kLogin.
    const std::vector<uint8_t> header = TestFrame(c.type, {}, 4001, 2001, c.length);
    EXPECT_EQ(assembler.Feed(header.data(), interlock::kHeaderSize), c.expected);
  }
}

TEST(InterlockFrameAssemblerTest, JunkCostsNoMemory) {
  // 64 MB that never form a frame, in the chunks a server receives.
  std::vector<uint8_t> junk(interlock::kChunkSize);
  // The pattern starts at 7, so the very first byte is not the 'V' that TestFrame starts frames
  // with.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 31 + 7);
  const size_t kTotal = 64u * 1024 * 1024;

  InterlockFrameAssembler assembler;
  const size_t before = HeapInUse();
  size_t peak = 0;
  for (size_t fed = 0; fed < kTotal; fed += junk.size()) {
    EXPECT_EQ(assembler.Feed(junk.data(), junk.size()), State::kRejected);
    peak = std::max(peak, assembler.bytes().capacity());
  }
  // Feeds happen ceil(kTotal / chunk) times at full chunk size; were the chunk 3000 bytes, that is
  // 22370 feeds and 67110000 bytes.
  EXPECT_EQ(assembler.received(), (kTotal / junk.size() + (kTotal % junk.size() != 0)) * junk.size());
  // Capacity stays 0: rejected bytes are never buffered.
  EXPECT_EQ(peak, 0u);
  // Nothing the assembler kept: the heap in use stays where it was.
  EXPECT_LT(HeapInUse(), before + 1024 * 1024);
}

TEST(InterlockFrameAssemblerTest, AFalseLengthKeepsOnlyWhatArrived) {
  // Update may announce 256 MiB; what is kept grows with what arrives.
  std::vector<uint8_t> bytes = TestFrame(interlock::kUpdate, {}, 4001, 2001, 256u * 1024 * 1024);
  // 19 + 1000 = 1019 bytes arrive, far short of the 256 MiB announced.
  bytes.resize(interlock::kHeaderSize + 1000, 0xAB);
  InterlockFrameAssembler assembler;
  EXPECT_EQ(assembler.Feed(bytes.data(), bytes.size()), State::kIncomplete);
  EXPECT_EQ(assembler.bytes().size(), bytes.size());
  // The bound shows the buffer follows arrivals rather than being reserved to the announced
  // Length.
  EXPECT_LT(assembler.bytes().capacity(), 64u * 1024);
}

}  // namespace
